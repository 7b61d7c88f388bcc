// Private records of the speech library: hyper-parameters, filter bank, vocabulary, weights, context.
//
// Divisions: model records, vocabulary, context.
#pragma once

#include "sorvan.h"
#include "sorvan-log.h"
#include "tarn.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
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
};
