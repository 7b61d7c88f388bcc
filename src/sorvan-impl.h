// Private records of the speech library: hyper-parameters, filter bank, vocabulary, weights, context.
//
// Divisions: model records, vocabulary, context, run state.
#pragma once

#include "sorvan.h"
#include "sorvan-decoding.h"
#include "sorvan-grammar.h"
#include "sorvan-log.h"
#include "sorvan-mel.h"
#include "tarn-backend.h"
#include "tarn.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

// ---- model records ----

// Model size class, from the encoder layer count.
enum e_model {
    MODEL_UNKNOWN,
    MODEL_TINY,
    MODEL_BASE,
    MODEL_SMALL,
    MODEL_MEDIUM,
    MODEL_LARGE,
};

// Display names of e_model: "unknown", "tiny", "base", "small", "medium", "large".
extern const std::map<e_model, std::string> g_model_name;

// Hyper-parameters in file order; the initial values are replaced by every file header.
struct sorvan_hyperparams {
    int32_t n_vocab       = 51864;
    int32_t n_audio_ctx   = 1500;
    int32_t n_audio_state = 384;
    int32_t n_audio_head  = 6;
    int32_t n_audio_layer = 4;
    int32_t n_text_ctx    = 448;
    int32_t n_text_state  = 384;
    int32_t n_text_head   = 6;
    int32_t n_text_layer  = 4;
    int32_t n_mels        = 80;
    int32_t ftype         = 1;     // weight type code, without the quantization version once loaded
    float norm_eps        = 1e-5f; // epsilon of every layer normalisation; not stored in files
};

// Mel filter bank: weight k of filter m is data[m * n_bins + k].
struct sorvan_filters {
    int32_t n_filters = 0;
    int32_t n_bins    = 0;
    std::vector<float> data;
};

// Weights of one encoder layer.
struct sorvan_layer_encoder {
    tarn_tensor *mlp_ln_weight   = nullptr; // [s]
    tarn_tensor *mlp_ln_bias     = nullptr; // [s]
    tarn_tensor *mlp_0_weight    = nullptr; // [s, 4s]
    tarn_tensor *mlp_0_bias      = nullptr; // [4s]
    tarn_tensor *mlp_1_weight    = nullptr; // [4s, s]
    tarn_tensor *mlp_1_bias      = nullptr; // [s]
    tarn_tensor *attn_ln_weight  = nullptr; // [s]
    tarn_tensor *attn_ln_bias    = nullptr; // [s]
    tarn_tensor *attn_q_weight   = nullptr; // [s, s]
    tarn_tensor *attn_q_bias     = nullptr; // [s]
    tarn_tensor *attn_k_weight   = nullptr; // [s, s], no bias
    tarn_tensor *attn_v_weight   = nullptr; // [s, s]
    tarn_tensor *attn_v_bias     = nullptr; // [s]
    tarn_tensor *attn_out_weight = nullptr; // [s, s]
    tarn_tensor *attn_out_bias   = nullptr; // [s]
};

// Weights of one decoder layer: the encoder layer's fifteen plus nine for cross attention.
struct sorvan_layer_decoder {
    tarn_tensor *mlp_ln_weight    = nullptr;
    tarn_tensor *mlp_ln_bias      = nullptr;
    tarn_tensor *mlp_0_weight     = nullptr;
    tarn_tensor *mlp_0_bias       = nullptr;
    tarn_tensor *mlp_1_weight     = nullptr;
    tarn_tensor *mlp_1_bias       = nullptr;
    tarn_tensor *attn_ln_weight   = nullptr;
    tarn_tensor *attn_ln_bias     = nullptr;
    tarn_tensor *attn_q_weight    = nullptr;
    tarn_tensor *attn_q_bias      = nullptr;
    tarn_tensor *attn_k_weight    = nullptr;
    tarn_tensor *attn_v_weight    = nullptr;
    tarn_tensor *attn_v_bias      = nullptr;
    tarn_tensor *attn_out_weight  = nullptr;
    tarn_tensor *attn_out_bias    = nullptr;
    tarn_tensor *cross_ln_weight  = nullptr;
    tarn_tensor *cross_ln_bias    = nullptr;
    tarn_tensor *cross_q_weight   = nullptr;
    tarn_tensor *cross_q_bias     = nullptr;
    tarn_tensor *cross_k_weight   = nullptr;
    tarn_tensor *cross_v_weight   = nullptr;
    tarn_tensor *cross_v_bias     = nullptr;
    tarn_tensor *cross_out_weight = nullptr;
    tarn_tensor *cross_out_bias   = nullptr;
};

struct tarn_context_deleter {
    void operator()(tarn_context *ctx) const { tarn_free(ctx); }
};
struct tarn_buffer_deleter {
    void operator()(tarn_backend_buffer *buf) const; // tarn_backend_buffer_free
};
using tarn_context_ptr = std::unique_ptr<tarn_context, tarn_context_deleter>;
using tarn_buffer_ptr  = std::unique_ptr<tarn_backend_buffer, tarn_buffer_deleter>;

// The loaded model. Every tensor pointer points into one of weight_contexts; the data of the
// tensors of weight_contexts[i] lies in weight_buffers (one buffer per context that had tensors).
// Buffers are declared after contexts so they are released first.
struct sorvan_model_data {
    e_model type = MODEL_UNKNOWN;
    sorvan_hyperparams hparams;
    sorvan_filters filters;

    tarn_tensor *enc_pos_embedding  = nullptr; // [s, n_audio_ctx]
    tarn_tensor *enc_conv1_weight   = nullptr; // [3, n_mels, s]
    tarn_tensor *enc_conv1_bias     = nullptr; // [1, s]
    tarn_tensor *enc_conv2_weight   = nullptr; // [3, s, s]
    tarn_tensor *enc_conv2_bias     = nullptr; // [1, s]
    tarn_tensor *enc_ln_post_weight = nullptr; // [s]
    tarn_tensor *enc_ln_post_bias   = nullptr; // [s]

    tarn_tensor *dec_pos_embedding   = nullptr; // [s, n_text_ctx]
    tarn_tensor *dec_token_embedding = nullptr; // [s, n_vocab]
    tarn_tensor *dec_ln_weight       = nullptr; // [s]
    tarn_tensor *dec_ln_bias         = nullptr; // [s]

    std::vector<sorvan_layer_encoder> encoder_layers; // n_audio_layer entries
    std::vector<sorvan_layer_decoder> decoder_layers; // n_text_layer entries

    std::vector<tarn_context_ptr> weight_contexts; // one per buffer type that received weights
    std::vector<tarn_buffer_ptr> weight_buffers;   // the weight data

    int32_t loaded_count = 0;                        // tensors filled from the file
    std::map<std::string, tarn_tensor *> tensor_map; // full name -> tensor
};

// ---- vocabulary ----

// Token ids and texts. A token's text is a byte string, not necessarily whole UTF-8 characters.
struct sorvan_vocabulary {
    using id    = int32_t;
    using token = std::string;

    int32_t n_vocab = 51864; // size of the id space; the header's value once loaded

    std::map<token, id> token_ids;
    std::map<id, token> token_texts;
    size_t max_token_len = 0; // longest key of token_ids; bounds the tokenizer's search

    id token_eot        = 50256;
    id token_sot        = 50257;
    id token_translate  = 50357; // task "translate"
    id token_transcribe = 50358; // task "transcribe"
    id token_solm       = 50359;
    id token_prev       = 50360; // introduces the previous-text prompt
    id token_nosp       = 50361; // no speech
    id token_not        = 50362; // no timestamps
    id token_beg        = 50363; // first timestamp token, time 0

    bool is_multilingual() const { return n_vocab > 51864; }

    // Number of language tokens after token_sot.
    int num_languages() const { return n_vocab - 51765 - (is_multilingual() ? 1 : 0); }
};

// Ids of the language table in the order of their codes.
std::vector<int> sorvan_lang_ids_by_code();

// Enters text as the token id in both maps (a later duplicate text takes over the text's id).
void sorvan_vocab_add_token(sorvan_vocabulary &vocab, sorvan_vocabulary::id id, const std::string &text);

// Sets the special ids from n_vocab: multilingual vocabularies shift eot and sot by one and the
// other special ids by n_vocab - 51864.
void sorvan_vocab_set_special_ids(sorvan_vocabulary &vocab, int32_t n_vocab);

// Text given to an id the file has no word for: "[_TT_k]", "[_EOT_]", "[_LANG_en]", "[_extra_token_i]" ...
std::string sorvan_vocab_extra_token_text(const sorvan_vocabulary &vocab, sorvan_vocabulary::id id);

// Token ids of a text: pre-split, then greedy longest match of each word; bytes no token covers are
// dropped after an "unknown token" error line.
std::vector<sorvan_vocabulary::id> sorvan_vocab_tokenize(const sorvan_vocabulary &vocab, const std::string &text);

// Splits text into words with the pre-split pattern; the words concatenate to the text.
std::vector<std::string> sorvan_vocab_pre_split(const std::string &text);

// ---- context ----

// A loaded model. Read-only once an entry point returns it.
struct sorvan_context {
    int64_t load_time_us  = 0;
    int64_t load_start_us = 0;

    tarn_type weight_type = TARN_TYPE_F16; // type of the weight matrices
    sorvan_context_params params;

    sorvan_model_data model;
    sorvan_vocabulary vocab;

    sorvan_state *state = nullptr; // default state; null for the "no_state" entry points

    std::string model_path; // empty when loaded from a buffer or a reader

    // Token texts decoded for grammar matching, built on first use (sorvan-grammar.cpp).
    std::once_flag grammar_vocab_once;
    std::unique_ptr<const sorvan_grammar_vocab> grammar_vocab;
};

// ---- run state ----

// One cell of an attention cache: empty exactly when position is -1; an occupied cell has at
// least one sequence id.
struct sorvan_kv_cell {
    int32_t position = -1;
    std::set<int32_t> sequences;
};

// One attention cache in F16. Keys and values are one-dimensional tensors of
// n_state x n_layer x capacity elements; the graphs address them through views.
struct sorvan_kv_cache {
    uint32_t slot_start = 0; // where the search for free cells starts
    uint32_t capacity   = 0; // number of cells
    uint32_t active_len = 0; // leading cells the current decoder graph attends to

    std::vector<sorvan_kv_cell> cells;

    tarn_tensor *k = nullptr;
    tarn_tensor *v = nullptr;

    tarn_backend_buffer_t buffer = nullptr; // holds k and v
    std::vector<uint8_t> record_memory;     // the tensor records of k and v
};

// One graph kind: its scheduler and the memory in which each evaluation's graph is built.
struct sorvan_sched {
    tarn_backend_sched_t scheduler = nullptr;
    std::vector<uint8_t> record_memory; // 4096 tensor records plus one graph record
};

// The decoder graph kept between evaluations of one batch shape. It is built and allocated for up
// to n_kv_cap attended cells; each evaluation then only points its cache writes at the batch's
// cells and sets the attended cell count, which computes exactly what a graph built for that
// evaluation would.
struct sorvan_decoder_graph {
    // A view that writes the batch's keys or values: its offset is offset0 + first cell * cell_bytes.
    struct cache_write {
        tarn_tensor *view;
        size_t offset0;
        size_t cell_bytes;
    };
    // A tensor whose extent along dimension dim is the attended cell count.
    struct kv_extent {
        tarn_tensor *tensor;
        int dim;
    };

    tarn_cgraph *graph            = nullptr; // null: the next evaluation builds one
    int32_t n_tokens              = 0;
    int32_t n_audio               = 0;
    uint32_t n_kv_cap             = 0;
    bool save_alignment_heads_QKs = false;

    tarn_tensor *embd     = nullptr;
    tarn_tensor *position = nullptr;
    tarn_tensor *mask     = nullptr;
    tarn_tensor *logits   = nullptr;
    std::vector<cache_write> writes;
    std::vector<kv_extent> extents;
};

// Most sequence ids one token of a batch can belong to.
constexpr int SORVAN_MAX_SEQ_PER_TOKEN = 8;

// Tokens of one decoder evaluation; every array has room for n_text_ctx tokens.
struct sorvan_batch {
    int32_t n_tokens = 0;
    std::vector<sorvan_token> tokens;
    std::vector<int32_t> positions;
    std::vector<int32_t> seq_counts; // sequence ids of each token in use
    std::vector<std::array<int32_t, SORVAN_MAX_SEQ_PER_TOKEN>> seq_lists;
    std::vector<int8_t> want_logits; // 1 when the token's logits are needed
};

// Per text layer a selection matrix [n_text_head, k] of that layer's k alignment heads (null for
// a layer without any).
struct sorvan_aheads_masks {
    std::vector<tarn_tensor *> masks;
    tarn_context *ctx            = nullptr;
    tarn_backend_buffer_t buffer = nullptr;
};

// One timed piece of a run's transcript. Times are centiseconds from the start of the given audio.
struct sorvan_segment {
    int64_t t0 = 0;
    int64_t t1 = 0;
    std::string text;
    float no_speech_prob = 0.0f; // of the window that produced it; 0 for a part split off by length
    std::vector<sorvan_token_data> tokens;
    bool speaker_turn_next = false; // a speaker-turn token was sampled inside it
    float temperature      = 0.0f;  // the sampling temperature its window was finally decoded at
};

// One point of a run's time mapping table after voice activity detection: a time of the reduced
// audio and the input time it stands for, both in centiseconds.
struct sorvan_vad_time_point {
    int64_t reduced = 0;
    int64_t input   = 0;
};

// Time spent in the parts of decoder evaluations (microseconds, summed over evaluations): graph
// construction (or setting a kept graph), scheduling with allocation, and computation. The rest of
// an evaluation is cache bookkeeping, input upload and logits read-back. n_graphs counts the
// graphs built.
struct sorvan_decode_parts {
    int64_t build_us   = 0;
    int64_t alloc_us   = 0;
    int64_t compute_us = 0;
    int32_t n_graphs   = 0;
};

// Number of decoder slots of a state.
constexpr int SORVAN_MAX_DECODERS = 8;

// Everything a run changes. One thread uses a state at a time.
struct sorvan_state {
    // Timing sums (microseconds) and run counts of the timing report.
    int64_t t_sample_us = 0;
    int64_t t_encode_us = 0;
    int64_t t_decode_us = 0;
    int64_t t_batchd_us = 0;
    int64_t t_prompt_us = 0;
    int64_t t_mel_us    = 0;
    int32_t n_sample    = 0;
    int32_t n_encode    = 0;
    int32_t n_decode    = 0;
    int32_t n_batchd    = 0;
    int32_t n_prompt    = 0;
    int32_t n_fail_p    = 0; // windows decoded again because of the log-probability test
    int32_t n_fail_h    = 0; // windows decoded again because of the entropy test
    sorvan_decode_parts decode_parts;

    sorvan_kv_cache kv_self;  // decoder self-attention
    sorvan_kv_cache kv_cross; // cross-attention keys and values of the current window
    sorvan_kv_cache kv_pad;   // encoder scratch for fused attention

    sorvan_mel mel;
    sorvan_batch batch;

    int32_t kv_self_n_decoders = 1;                           // decoders kv_self was sized for
    std::array<sorvan_decoder, SORVAN_MAX_DECODERS> decoders; // decoder slots, each with its own generator

    std::vector<tarn_backend_t> backends; // priority order, the CPU last

    sorvan_sched conv_sched;
    sorvan_sched encode_sched;
    sorvan_sched cross_sched;
    sorvan_sched decode_sched;
    sorvan_decoder_graph decoder_graph; // built in decode_sched's record memory

    tarn_tensor *embd_conv  = nullptr; // front-end output of the last encoding, [n_ctx, n_state]
    tarn_tensor *enc_output = nullptr; // encoder output of the last encoding, [n_state, n_ctx]

    std::vector<float> inp_mel;  // host array of the "mel" input, reused between windows
    std::vector<float> inp_mask; // host array of the "KQ_mask" input, reused between steps

    std::vector<float> logits;                       // rows of n_vocab floats of the last decoding
    std::vector<std::pair<double, int>> lang_logits; // (logit, language id) of the last detection

    sorvan_aheads_masks aheads_masks;
    tarn_tensor *aheads_cross_QKs = nullptr;  // captured alignment-head weights of the last decoding
    std::vector<float> aheads_cross_QKs_data; // host copy of those weights, reused between windows

    int32_t audio_ctx_override = 0; // encoder positions per window when above 0

    // Results and context of runs.
    std::vector<sorvan_segment> segments;            // the last run's transcript
    std::vector<sorvan_token> history_tokens;        // text of earlier windows, offered as prompt
    std::vector<sorvan_token> carried_prompt_tokens; // initial prompt kept for every window
    int32_t lang_id      = 0;                        // language of the last run, used or detected
    float no_speech_prob = 0.0f;                     // of the window being decoded
    float temperature    = 0.0f;                     // of the window's latest decoding

    // Token times: the per-sample energy envelope of the run's audio and what carries from one
    // segment to the next.
    std::vector<float> energy;
    int64_t token_ts_base         = 0; // time of the last segment that began with token_beg
    int64_t token_ts_last         = 0; // end time of the last segment handled
    sorvan_token token_ts_last_id = 0; // highest timestamp token taken as a token boundary

    // Voice activity detection: the context made on first use (kept for later runs), and how the
    // times of the last run map back onto its input when that run used it.
    sorvan_vad_context *vad_context = nullptr;
    bool vad_used                   = false;
    std::vector<sorvan_vad_time_point> vad_mapping; // sorted by reduced time
};

// Creates the self-attention cache anew with room for n_decoders decoders: the text context
// rounded up to 256 cells, times n_decoders + 2 for more than one. False after an error line.
bool sorvan_kv_self_init(sorvan_context &ctx, sorvan_state &state, int n_decoders);

// Backends for a context's parameters: the chosen GPU, every accelerator, then the CPU. Throws
// when the CPU backend cannot be made.
std::vector<tarn_backend_t> sorvan_backend_init(const sorvan_context_params &params);

// Creates sched's scheduler over backends and reserves its compute buffers with the graph build
// returns (built in sched's record memory). False after an error line.
bool sorvan_sched_graph_init(sorvan_sched &sched, std::vector<tarn_backend_t> backends,
                             const std::function<tarn_cgraph *()> &build);

// Record memory plus every backend's compute buffer; releasing a scheduler.
size_t sorvan_sched_size(const sorvan_sched &sched);
void sorvan_sched_free(sorvan_sched &sched);

// Encoder positions of a window: the override when set, else the model's.
int32_t sorvan_state_n_audio_ctx(const sorvan_context &ctx, const sorvan_state &state);

// Alignment heads of one text layer, from the context parameters (empty for none).
std::vector<int> sorvan_aheads_of_layer(const sorvan_context_params &params, int il, int n_text_layer, int n_text_head);

// Cache bookkeeping (sorvan-decoder.cpp).
bool sorvan_kv_cache_find_slot(sorvan_kv_cache &cache, const sorvan_batch &batch);
void sorvan_kv_cache_seq_rm(sorvan_kv_cache &cache, int32_t seq_id, int32_t p0, int32_t p1);
void sorvan_kv_cache_clear(sorvan_kv_cache &cache);
// Adds sequence to to every occupied cell holding sequence from: the cells are shared, not copied.
void sorvan_kv_cache_seq_cp(sorvan_kv_cache &cache, int32_t from, int32_t to);
// Leading cells a decoder graph must attend to; pad is the step it grows by.
uint32_t sorvan_kv_cache_active_len(const sorvan_kv_cache &cache, uint32_t pad);
// Fills mask (n_kv x n_tokens floats): 0 where token j may see cell k, else -infinity.
void sorvan_kv_cache_fill_mask(const sorvan_kv_cache &cache, const sorvan_batch &batch, uint32_t n_kv,
                               std::vector<float> &mask);

// Graph builders (sorvan-encoder.cpp, sorvan-decoder.cpp). Each builds in the scheduler's record
// memory of the state and returns the graph; no data is touched.
tarn_cgraph *sorvan_build_graph_conv(sorvan_context &ctx, sorvan_state &state);
tarn_cgraph *sorvan_build_graph_encoder(sorvan_context &ctx, sorvan_state &state);
tarn_cgraph *sorvan_build_graph_cross(sorvan_context &ctx, sorvan_state &state);
tarn_cgraph *sorvan_build_graph_decoder(sorvan_context &ctx, sorvan_state &state, const sorvan_batch &batch,
                                        bool save_alignment_heads_QKs, bool worst_case);

// Runs a graph on a scheduler with n_threads on every backend that takes a thread count, and
// abort_callback (none when null) on every backend that polls one, so that a run can stop at a node.
bool sorvan_sched_graph_compute(tarn_backend_sched_t sched, tarn_cgraph *graph, int n_threads, bool reset,
                                tarn_abort_callback abort_callback = nullptr, void *abort_callback_data = nullptr);

// One encoding / decoding; false on failure or when abort_callback answers true. The backends
// poll abort_callback between nodes. A decoding that fails leaves the cache cells as they were.
bool sorvan_encode_internal(sorvan_context &ctx, sorvan_state &state, int mel_offset, int n_threads,
                            tarn_abort_callback abort_callback, void *abort_callback_data);
bool sorvan_decode_internal(sorvan_context &ctx, sorvan_state &state, const sorvan_batch &batch, int n_threads,
                            bool save_alignment_heads_QKs, tarn_abort_callback abort_callback,
                            void *abort_callback_data);

// Sizes batch's arrays for n_tokens tokens.
void sorvan_batch_init(sorvan_batch &batch, int32_t n_tokens);
// One row per token in sequence 0 at positions 0, 1, ...; logits of the last row only.
void sorvan_fill_prompt_batch(sorvan_batch &batch, const std::vector<sorvan_token> &tokens);
