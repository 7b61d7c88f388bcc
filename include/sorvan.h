/*
 * sorvan.h: public interface of the speech recognition library.
 *
 * Opaque handles (a loaded model, a run state), the three parameter records
 * with their defaults, the callback kinds, the per-token result record,
 * the timing record and the flat list of entry points. Plain C so that any
 * language can call it; every record is passed and returned by value unless
 * a `_by_ref` form says otherwise.
 *
 * Divisions, in order: basic types; grammar elements; parameter records;
 * default records; context creation and release; spectrogram, encoder and
 * decoder steps; vocabulary and languages; model facts; transcription;
 * results; timing; diagnostics and logging; voice activity detection;
 * benchmarks.
 *
 * Times in results are 64-bit integers in centiseconds (10 ms) from the first
 * sample of the run. Audio is 32-bit float mono at SORVAN_SAMPLE_RATE.
 */
#ifndef SORVAN_H
#define SORVAN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarn.h"

#ifdef __cplusplus
extern "C" {
#endif
TARN_API_BEGIN

// ---- basic types ----

#define SORVAN_SAMPLE_RATE 16000

// A loaded model: weights, vocabulary, parameters and the default state.
// Read-only once loaded; may be shared by several states.
typedef struct sorvan_context sorvan_context;

// Everything one run changes: spectrogram, caches, schedulers, results, timers.
typedef struct sorvan_state sorvan_state;

// Token ids are 32-bit signed integers.
typedef int32_t sorvan_token;

// ---- grammar elements ----

// Element types of a compiled grammar rule.
typedef enum sorvan_gretype {
    SORVAN_GRETYPE_END            = 0, // end of a rule definition
    SORVAN_GRETYPE_ALT            = 1, // start of another alternative of the same rule
    SORVAN_GRETYPE_RULE_REF       = 2, // value is the index of a rule to match here
    SORVAN_GRETYPE_CHAR           = 3, // code point that matches; starts a character set
    SORVAN_GRETYPE_CHAR_NOT       = 4, // code point of a negated set; starts the set
    SORVAN_GRETYPE_CHAR_RNG_UPPER = 5, // inclusive upper end of a range opened by the previous char element
    SORVAN_GRETYPE_CHAR_ALT       = 6, // one more code point of the same set
} sorvan_gretype;

// One element of a rule (8 bytes). A rule is an array of elements whose
// alternatives are separated by ALT and which ends with END.
typedef struct sorvan_grammar_element {
    sorvan_gretype type;
    uint32_t value; // code point or rule index
} sorvan_grammar_element;

// ---- parameter records ----

typedef enum sorvan_alignment_heads_preset {
    SORVAN_AHEADS_NONE           = 0,
    SORVAN_AHEADS_N_TOP_MOST     = 1, // every head of the top dtw_n_top text layers
    SORVAN_AHEADS_CUSTOM         = 2, // the heads listed in dtw_aheads
    SORVAN_AHEADS_TINY_EN        = 3,
    SORVAN_AHEADS_TINY           = 4,
    SORVAN_AHEADS_BASE_EN        = 5,
    SORVAN_AHEADS_BASE           = 6,
    SORVAN_AHEADS_SMALL_EN       = 7,
    SORVAN_AHEADS_SMALL          = 8,
    SORVAN_AHEADS_MEDIUM_EN      = 9,
    SORVAN_AHEADS_MEDIUM         = 10,
    SORVAN_AHEADS_LARGE_V1       = 11,
    SORVAN_AHEADS_LARGE_V2       = 12,
    SORVAN_AHEADS_LARGE_V3       = 13,
    SORVAN_AHEADS_LARGE_V3_TURBO = 14,
} sorvan_alignment_heads_preset;

// One alignment head: head `head` of text layer `text_layer`.
typedef struct sorvan_ahead {
    int text_layer;
    int head;
} sorvan_ahead;

typedef struct sorvan_aheads {
    size_t n_heads;
    const sorvan_ahead *heads; // n_heads entries, owned by the caller
} sorvan_aheads;

// Settings for creating a context (defaults: sorvan_context_default_params).
typedef struct sorvan_context_params {
    bool use_gpu;                                    // use a GPU backend when one is present (true)
    bool flash_attn;                                 // fused attention in encoder and decoder (true)
    int gpu_device;                                  // index of the GPU device (0)
    bool dtw_token_timestamps;                       // token times by dynamic time warping (false)
    sorvan_alignment_heads_preset dtw_aheads_preset; // heads to align with (SORVAN_AHEADS_NONE)
    int dtw_n_top;                                   // top text layers for N_TOP_MOST (-1)
    sorvan_aheads dtw_aheads;                        // heads for CUSTOM (none)
    size_t dtw_mem_size;                             // bytes reserved for the alignment (128 MiB)
} sorvan_context_params;

// SORVAN_SAMPLING_GREEDY keeps the best of several independent candidates.
typedef enum sorvan_sampling_strategy {
    SORVAN_SAMPLING_GREEDY      = 0,
    SORVAN_SAMPLING_BEAM_SEARCH = 1,
} sorvan_sampling_strategy;

// Called after the segments of a window have been added; the new ones are the last n_new.
typedef void (*sorvan_new_segment_callback)(sorvan_context *ctx, sorvan_state *state, int n_new, void *user_data);

// Called at the start of every window with the percentage of the audio reached.
typedef void (*sorvan_progress_callback)(sorvan_context *ctx, sorvan_state *state, int progress, void *user_data);

// Called before each window is encoded; returning false stops the run.
typedef bool (*sorvan_encoder_begin_callback)(sorvan_context *ctx, sorvan_state *state, void *user_data);

// Forward declaration for the logits filter below.
struct sorvan_token_data;

// Called once per decoder step after the library's own filtering and before
// sampling, with the tokens decoded so far; may change logits in place.
typedef void (*sorvan_logits_filter_callback)(sorvan_context *ctx, sorvan_state *state,
                                              const struct sorvan_token_data *tokens, int n_tokens, float *logits,
                                              void *user_data);

// Voice activity detection settings (defaults: sorvan_vad_default_params).
typedef struct sorvan_vad_params {
    float threshold;             // speech probability threshold (0.5)
    int min_speech_duration_ms;  // shortest speech segment kept (250)
    int min_silence_duration_ms; // silence that ends a segment (100)
    float max_speech_duration_s; // longer segments are split (FLT_MAX)
    int speech_pad_ms;           // padding on both sides of a segment (30)
    float samples_overlap;       // seconds kept between copied segments (0.1)
} sorvan_vad_params;

// Settings for creating a voice activity context (defaults: sorvan_vad_default_context_params).
typedef struct sorvan_vad_context_params {
    int n_threads;  // 4
    bool use_gpu;   // false
    int gpu_device; // 0
} sorvan_vad_context_params;

// Settings of one transcription run (defaults: sorvan_full_default_params).
// Text and array pointers are owned by the caller and must outlive the run.
typedef struct sorvan_full_params {
    sorvan_sampling_strategy strategy;

    int n_threads;   // compute threads (min(4, hardware threads))
    int max_context; // most text tokens carried over as prompt (16384)
    int offset_ms;   // start offset into the audio (0)
    int duration_ms; // length of audio to process, 0 = to the end (0)

    bool translate;        // translate into English (false)
    bool no_context;       // drop the text history of earlier calls (true)
    bool no_timestamps;    // decode without timestamp tokens (false)
    bool single_segment;   // each window is one segment (false)
    bool print_special;    // special tokens appear in segment texts (false)
    bool print_progress;   // caller's wish; the library does not act on it (true)
    bool print_realtime;   // the library prints new segments to standard output (false)
    bool print_timestamps; // that printing includes timestamps (true)

    bool token_timestamps; // per-token start and end times (false)
    float word_thold;      // timestamp-token probability threshold (0.01)
    float word_sum_thold;  // timestamp-token probability-sum threshold (0.01)
    int max_len;           // maximum segment length in characters, 0 = no limit (0)
    bool split_on_word;    // split by length only at word boundaries (false)
    int max_tokens;        // a candidate ends at this many tokens, 0 = no limit (0)

    bool debug_mode; // extra diagnostics (false)
    int audio_ctx;   // audio context size override, 0 = the model's (0)

    bool tinydiarize; // detect speaker turns with a speaker-turn model (false)

    const char *suppress_regex;        // tokens matching it are suppressed (none)
    const char *initial_prompt;        // decoded before the first window (none)
    bool carry_initial_prompt;         // prepend the initial prompt to every window (false)
    const sorvan_token *prompt_tokens; // prompt given as tokens (none)
    int n_prompt_tokens;               // (0)

    const char *language; // language code; "auto" or none = detect ("en")
    bool detect_language; // only detect the language, then return (false)

    bool suppress_blank; // suppress blank and end-of-text at a window's first step (true)
    bool suppress_nst;   // suppress non-speech tokens (false)

    float temperature;           // initial sampling temperature (0.0)
    float max_initial_timestamp; // latest first timestamp of a window, seconds (1.0)
    float length_penalty;        // > 0: length normalisation exponent; else divide by length (-1.0)

    float temperature_inc; // fallback temperature step, 0 = no fallback (0.2)
    float entropy_thold;   // entropy threshold for decoder failure (2.4)
    float logprob_thold;   // average log-probability threshold for decoder failure (-1.0)
    float no_speech_thold; // no-speech probability threshold (0.6)

    struct {
        int best_of; // independent candidates per window (5 greedy, -1 beam search)
    } greedy;

    struct {
        int beam_size;       // beams per window (5 beam search, -1 greedy)
        float beam_patience; // patience factor, -1 = not used (-1.0)
    } beam_search;

    sorvan_new_segment_callback new_segment_callback;
    void *new_segment_callback_user_data;

    sorvan_progress_callback progress_callback;
    void *progress_callback_user_data;

    sorvan_encoder_begin_callback encoder_begin_callback;
    void *encoder_begin_callback_user_data;

    tarn_abort_callback abort_callback;
    void *abort_callback_user_data;

    sorvan_logits_filter_callback logits_filter_callback;
    void *logits_filter_callback_user_data;

    const sorvan_grammar_element **grammar_rules; // n_grammar_rules pointers, each to a rule's first element
    size_t n_grammar_rules;
    size_t start_rule;     // index of the start rule
    float grammar_penalty; // scale-down of logits the grammar does not allow (100.0)

    bool vad;                     // transcribe only the speech found by voice activity detection (false)
    const char *vad_model_path;   // voice activity model file (none)
    sorvan_vad_params vad_params; // (sorvan_vad_default_params)
} sorvan_full_params;

// One decoded token of a result.
typedef struct sorvan_token_data {
    sorvan_token id;           // the token
    sorvan_token timestamp_id; // most probable timestamp token at this position
    float p;                   // probability of the token
    float log_p;               // log probability of the token
    float timestamp_p;         // probability of timestamp_id
    float timestamp_p_sum;     // summed probability of all timestamp tokens
    int64_t t0;                // start time, centiseconds; -1 when not computed
    int64_t t1;                // end time, centiseconds; -1 when not computed
    int64_t t_dtw;             // time from dynamic time warping; -1 when not computed
    float voice_length;        // voiced-length weight used by token timestamps
} sorvan_token_data;

// Mean milliseconds per run of each phase (a run count below 1 counts as 1).
typedef struct sorvan_timings {
    float sample_ms;
    float encode_ms;
    float decode_ms;
    float batchd_ms;
    float prompt_ms;
} sorvan_timings;

// The reader a model is loaded through. The loader calls read_bytes and at_end
// while it loads and release exactly once before it returns, on success and on
// failure; source is the reader's own state, passed back to each function.
typedef struct sorvan_model_loader {
    void *source;
    size_t (*read_bytes)(void *source, void *destination, size_t n); // bytes copied; fewer only at the end
    bool (*at_end)(void *source);                                    // true once the stream is exhausted
    void (*release)(void *source);
} sorvan_model_loader;

// ---- default records ----

// Context settings with their defaults, by value.
sorvan_context_params sorvan_context_default_params(void);

// A newly allocated copy of the default context settings; release it with
// sorvan_free_context_params (which accepts NULL).
sorvan_context_params *sorvan_context_default_params_by_ref(void);
void sorvan_free_context_params(sorvan_context_params *params);

// Run settings with their defaults for a strategy, by value. The strategies
// differ only in strategy, greedy.best_of and beam_search.beam_size; any
// other strategy value leaves both counts at -1.
sorvan_full_params sorvan_full_default_params(sorvan_sampling_strategy strategy);

// A newly allocated default run record; release it with sorvan_free_params
// (which accepts NULL).
sorvan_full_params *sorvan_full_default_params_by_ref(sorvan_sampling_strategy strategy);
void sorvan_free_params(sorvan_full_params *params);

// Voice activity settings with their defaults, by value.
sorvan_vad_params sorvan_vad_default_params(void);
sorvan_vad_context_params sorvan_vad_default_context_params(void);

// ---- context creation and release ----

// Load a model from a file, a memory image or a reader and create the
// context with its default state. Returns NULL on any failure (after one
// error line in the log); everything loaded so far is released.
sorvan_context *sorvan_init_from_file_with_params(const char *path_model, sorvan_context_params params);
sorvan_context *sorvan_init_from_buffer_with_params(void *buffer, size_t buffer_size, sorvan_context_params params);
sorvan_context *sorvan_init_with_params(sorvan_model_loader *loader, sorvan_context_params params);

// The same without a default state: runs need sorvan_init_state and the
// _with_state functions.
sorvan_context *sorvan_init_from_file_with_params_no_state(const char *path_model, sorvan_context_params params);
sorvan_context *sorvan_init_from_buffer_with_params_no_state(void *buffer, size_t buffer_size,
                                                             sorvan_context_params params);
sorvan_context *sorvan_init_with_params_no_state(sorvan_model_loader *loader, sorvan_context_params params);

// The six forms above with default context settings.
sorvan_context *sorvan_init_from_file(const char *path_model);
sorvan_context *sorvan_init_from_buffer(void *buffer, size_t buffer_size);
sorvan_context *sorvan_init(sorvan_model_loader *loader);
sorvan_context *sorvan_init_from_file_no_state(const char *path_model);
sorvan_context *sorvan_init_from_buffer_no_state(void *buffer, size_t buffer_size);
sorvan_context *sorvan_init_no_state(sorvan_model_loader *loader);

// A new run state for a context; NULL on failure. Release with sorvan_free_state.
sorvan_state *sorvan_init_state(sorvan_context *ctx);

// Accelerator hook kept for callers that expect it: does nothing, returns 1.
int sorvan_ctx_init_openvino_encoder_with_state(sorvan_context *ctx, sorvan_state *state, const char *model_path,
                                                const char *device, const char *cache_dir);
int sorvan_ctx_init_openvino_encoder(sorvan_context *ctx, const char *model_path, const char *device,
                                     const char *cache_dir);

// Release the model, its buffers and the default state; NULL is ignored.
// Explicit states must be released first with sorvan_free_state (NULL ignored).
void sorvan_free(sorvan_context *ctx);
void sorvan_free_state(sorvan_state *state);

// ---- spectrogram, encoder and decoder steps ----

// Log-mel spectrogram of n_samples samples into the state; 0 on success.
int sorvan_pcm_to_mel(sorvan_context *ctx, const float *samples, int n_samples, int n_threads);
int sorvan_pcm_to_mel_with_state(sorvan_context *ctx, sorvan_state *state, const float *samples, int n_samples,
                                 int n_threads);

// Use a caller-made spectrogram of n_len frames and n_mel bands (band-major); 0 on success.
int sorvan_set_mel(sorvan_context *ctx, const float *data, int n_len, int n_mel);
int sorvan_set_mel_with_state(sorvan_context *ctx, sorvan_state *state, const float *data, int n_len, int n_mel);

// Encode the window starting at mel frame offset; 0 on success.
int sorvan_encode(sorvan_context *ctx, int offset, int n_threads);
int sorvan_encode_with_state(sorvan_context *ctx, sorvan_state *state, int offset, int n_threads);

// Decode n_tokens tokens after n_past cached ones; logits via sorvan_get_logits. 0 on success.
int sorvan_decode(sorvan_context *ctx, const sorvan_token *tokens, int n_tokens, int n_past, int n_threads);
int sorvan_decode_with_state(sorvan_context *ctx, sorvan_state *state, const sorvan_token *tokens, int n_tokens,
                             int n_past, int n_threads);

// Logits of the last decode (rows of n_vocab floats), owned by the state.
float *sorvan_get_logits(sorvan_context *ctx);
float *sorvan_get_logits_from_state(sorvan_state *state);

// ---- vocabulary and languages ----

// Tokenize text into at most n_max_tokens tokens. Returns the count, or
// minus the needed count when the array is too small.
int sorvan_tokenize(sorvan_context *ctx, const char *text, sorvan_token *tokens, int n_max_tokens);
int sorvan_token_count(sorvan_context *ctx, const char *text);

// Text of a token, owned by the context.
const char *sorvan_token_to_str(sorvan_context *ctx, sorvan_token token);

// Special tokens.
sorvan_token sorvan_token_eot(sorvan_context *ctx);
sorvan_token sorvan_token_sot(sorvan_context *ctx);
sorvan_token sorvan_token_solm(sorvan_context *ctx);
sorvan_token sorvan_token_prev(sorvan_context *ctx);
sorvan_token sorvan_token_nosp(sorvan_context *ctx);
sorvan_token sorvan_token_not(sorvan_context *ctx);
sorvan_token sorvan_token_beg(sorvan_context *ctx);
sorvan_token sorvan_token_translate(sorvan_context *ctx);
sorvan_token sorvan_token_transcribe(sorvan_context *ctx);
sorvan_token sorvan_token_lang(sorvan_context *ctx, int lang_id);

// Languages: the largest id, the id of a code or full name (-1 if unknown),
// and the code and full name of an id (static texts).
int sorvan_lang_max_id(void);
int sorvan_lang_id(const char *lang);
const char *sorvan_lang_str(int id);
const char *sorvan_lang_str_full(int id);

// Detect the language of the audio at offset_ms; fills lang_probs (may be
// NULL, else sorvan_lang_max_id() + 1 floats) and returns the best id, or a
// negative code on failure.
int sorvan_lang_auto_detect(sorvan_context *ctx, int offset_ms, int n_threads, float *lang_probs);
int sorvan_lang_auto_detect_with_state(sorvan_context *ctx, sorvan_state *state, int offset_ms, int n_threads,
                                       float *lang_probs);

// ---- model facts ----

int sorvan_n_len(sorvan_context *ctx); // mel frames of the current input
int sorvan_n_len_from_state(sorvan_state *state);
int sorvan_n_vocab(sorvan_context *ctx);
int sorvan_n_text_ctx(sorvan_context *ctx);
int sorvan_n_audio_ctx(sorvan_context *ctx);
int sorvan_is_multilingual(sorvan_context *ctx); // 1 when the vocabulary has more than 51864 entries

int sorvan_model_n_vocab(sorvan_context *ctx);
int sorvan_model_n_audio_ctx(sorvan_context *ctx);
int sorvan_model_n_audio_state(sorvan_context *ctx);
int sorvan_model_n_audio_head(sorvan_context *ctx);
int sorvan_model_n_audio_layer(sorvan_context *ctx);
int sorvan_model_n_text_ctx(sorvan_context *ctx);
int sorvan_model_n_text_state(sorvan_context *ctx);
int sorvan_model_n_text_head(sorvan_context *ctx);
int sorvan_model_n_text_layer(sorvan_context *ctx);
int sorvan_model_n_mels(sorvan_context *ctx);
int sorvan_model_ftype(sorvan_context *ctx);
int sorvan_model_type(sorvan_context *ctx);
const char *sorvan_model_type_readable(sorvan_context *ctx); // "tiny" ... "large", else "unknown"

// ---- transcription ----

// Transcribe n_samples samples on the default state: 0 on success,
// non-zero on failure. With params.vad the audio is first reduced to speech.
int sorvan_full(sorvan_context *ctx, sorvan_full_params params, const float *samples, int n_samples);

// The transcription driver on an explicit state.
int sorvan_full_with_state(sorvan_context *ctx, sorvan_state *state, sorvan_full_params params, const float *samples,
                           int n_samples);

// Check grammar rules before they are given to a run: true when every rule
// is present and the rules can be expanded from start_rule; otherwise false
// after one error line naming the fault (a reference or the start rule out
// of range, or a rule that reaches itself again before matching any
// character, which decoding could never expand). Each rule ends with
// SORVAN_GRETYPE_END. Reads the rules only; safe from any thread.
bool sorvan_grammar_check(const sorvan_grammar_element **rules, size_t n_rules, size_t start_rule);

// Split the audio over n_processors states run in parallel; with one
// processor this is sorvan_full.
int sorvan_full_parallel(sorvan_context *ctx, sorvan_full_params params, const float *samples, int n_samples,
                         int n_processors);

// ---- results ----
// Results of the last run. The plain forms read the default state. Segment
// index i and token index j are not checked: stay within the counts.

int sorvan_full_n_segments(sorvan_context *ctx);
int sorvan_full_n_segments_from_state(sorvan_state *state);

int sorvan_full_lang_id(sorvan_context *ctx); // language used or detected
int sorvan_full_lang_id_from_state(sorvan_state *state);

// Segment start and end, centiseconds of the input audio.
int64_t sorvan_full_get_segment_t0(sorvan_context *ctx, int i);
int64_t sorvan_full_get_segment_t0_from_state(sorvan_state *state, int i);
int64_t sorvan_full_get_segment_t1(sorvan_context *ctx, int i);
int64_t sorvan_full_get_segment_t1_from_state(sorvan_state *state, int i);

// Text of a segment, owned by the state.
const char *sorvan_full_get_segment_text(sorvan_context *ctx, int i);
const char *sorvan_full_get_segment_text_from_state(sorvan_state *state, int i);

// True when a speaker turn follows the segment (speaker-turn models only).
bool sorvan_full_get_segment_speaker_turn_next(sorvan_context *ctx, int i);
bool sorvan_full_get_segment_speaker_turn_next_from_state(sorvan_state *state, int i);

float sorvan_full_get_segment_no_speech_prob(sorvan_context *ctx, int i);
float sorvan_full_get_segment_no_speech_prob_from_state(sorvan_state *state, int i);

// Sampling temperature the segment's window was finally decoded at: the first temperature, or a
// higher one after temperature fallback.
float sorvan_full_get_segment_temperature(sorvan_context *ctx, int i);
float sorvan_full_get_segment_temperature_from_state(sorvan_state *state, int i);

int sorvan_full_n_tokens(sorvan_context *ctx, int i);
int sorvan_full_n_tokens_from_state(sorvan_state *state, int i);

// Vocabulary text of token j of segment i; an id with no entry yields "".
const char *sorvan_full_get_token_text(sorvan_context *ctx, int i, int j);
const char *sorvan_full_get_token_text_from_state(sorvan_context *ctx, sorvan_state *state, int i, int j);

sorvan_token sorvan_full_get_token_id(sorvan_context *ctx, int i, int j);
sorvan_token sorvan_full_get_token_id_from_state(sorvan_state *state, int i, int j);

sorvan_token_data sorvan_full_get_token_data(sorvan_context *ctx, int i, int j);
sorvan_token_data sorvan_full_get_token_data_from_state(sorvan_state *state, int i, int j);

float sorvan_full_get_token_p(sorvan_context *ctx, int i, int j);
float sorvan_full_get_token_p_from_state(sorvan_state *state, int i, int j);

// ---- timing ----

// Mean phase times of the default state, newly allocated (the caller frees
// it with free()); NULL when the context has no default state.
sorvan_timings *sorvan_get_timings(sorvan_context *ctx);

// Log the timing report at information level.
void sorvan_print_timings(sorvan_context *ctx);

// Restart the total-time clock and zero the state's timers and run counts.
void sorvan_reset_timings(sorvan_context *ctx);

// ---- diagnostics and logging ----

// Log levels of both libraries under the speech library's names.
enum {
    SORVAN_LOG_LEVEL_NONE  = TARN_LOG_LEVEL_NONE,
    SORVAN_LOG_LEVEL_DEBUG = TARN_LOG_LEVEL_DEBUG,
    SORVAN_LOG_LEVEL_INFO  = TARN_LOG_LEVEL_INFO,
    SORVAN_LOG_LEVEL_WARN  = TARN_LOG_LEVEL_WARN,
    SORVAN_LOG_LEVEL_ERROR = TARN_LOG_LEVEL_ERROR,
    SORVAN_LOG_LEVEL_CONT  = TARN_LOG_LEVEL_CONT /* continuation of the previous message */
};

// Install the process-wide log sink of both libraries (levels are those of
// tarn_log_level; the text carries its own line end). NULL restores the
// default, which writes to standard error and drops debug lines. Not
// locked: set it before work starts.
void sorvan_log_set(tarn_log_callback log_callback, void *user_data);

// System-information text (library, accelerators, backend features).
// Rebuilt into one shared string on each call: serialise concurrent calls.
const char *sorvan_print_system_info(void);

// Library version text.
const char *sorvan_version(void);

// ---- voice activity detection ----

// A loaded voice activity model with its backends, scheduler, LSTM state and the speech
// probabilities of the last detection. One thread at a time.
typedef struct sorvan_vad_context sorvan_vad_context;

// Speech segments found in some audio: start and end in centiseconds of that audio.
typedef struct sorvan_vad_segments sorvan_vad_segments;

// Load a voice activity model from a file or a reader; NULL on failure (after one error line).
// The reader is released exactly once before the call returns.
sorvan_vad_context *sorvan_vad_init_from_file_with_params(const char *path_model, sorvan_vad_context_params params);
sorvan_vad_context *sorvan_vad_init_with_params(sorvan_model_loader *loader, sorvan_vad_context_params params);

// One speech probability per window of the model's input length (the last window zero-filled);
// false on failure. The probabilities stay in the context until the next detection.
bool sorvan_vad_detect_speech(sorvan_vad_context *vctx, const float *samples, int n_samples);
int sorvan_vad_n_probs(sorvan_vad_context *vctx);
float *sorvan_vad_probs(sorvan_vad_context *vctx);

// Speech segments from the probabilities of the last detection, or from new samples (detection
// then segmentation). NULL on failure; release with sorvan_vad_free_segments (NULL ignored).
sorvan_vad_segments *sorvan_vad_segments_from_probs(sorvan_vad_context *vctx, sorvan_vad_params params);
sorvan_vad_segments *sorvan_vad_segments_from_samples(sorvan_vad_context *vctx, sorvan_vad_params params,
                                                      const float *samples, int n_samples);
int sorvan_vad_segments_n_segments(sorvan_vad_segments *segments);
float sorvan_vad_segments_get_segment_t0(sorvan_vad_segments *segments, int i_segment);
float sorvan_vad_segments_get_segment_t1(sorvan_vad_segments *segments, int i_segment);
void sorvan_vad_free_segments(sorvan_vad_segments *segments);

// Release a voice activity context; NULL is ignored.
void sorvan_vad_free(sorvan_vad_context *vctx);

// ---- benchmarks ----

// Memory-copy and matrix-product throughput reports; the plain forms print
// them and return 0, the _str forms return them in a shared string.
int sorvan_bench_memcpy(int n_threads);
const char *sorvan_bench_memcpy_str(int n_threads);
int sorvan_bench_tarn_mul_mat(int n_threads);
const char *sorvan_bench_tarn_mul_mat_str(int n_threads);

TARN_API_END
#ifdef __cplusplus
}
#endif

#endif // SORVAN_H
