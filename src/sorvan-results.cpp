// Public accessors of a run's transcript: segments, their tokens and the language of the run.
// The plain forms read the context's default state; indices are the caller's to keep in range.
#include "sorvan-impl.h"
#include "sorvan-vad.h"

namespace {

const sorvan_segment &segment_of(const sorvan_state *state, int i) {
    return state->segments[i];
}

const sorvan_token_data &token_of(const sorvan_state *state, int i, int j) {
    return state->segments[i].tokens[j];
}

// After a run with voice activity detection the driver's times are times of the reduced audio.
bool maps_times(const sorvan_state *state) {
    return state->vad_used && !state->vad_mapping.empty();
}

} // namespace

int sorvan_full_n_segments_from_state(sorvan_state *state) {
    return (int)state->segments.size();
}

int sorvan_full_n_segments(sorvan_context *ctx) {
    return sorvan_full_n_segments_from_state(ctx->state);
}

int sorvan_full_lang_id_from_state(sorvan_state *state) {
    return state->lang_id;
}

int sorvan_full_lang_id(sorvan_context *ctx) {
    return sorvan_full_lang_id_from_state(ctx->state);
}

int64_t sorvan_full_get_segment_t0_from_state(sorvan_state *state, int i) {
    const int64_t t0 = segment_of(state, i).t0;
    return maps_times(state) ? sorvan_vad_map_time(state->vad_mapping, t0) : t0;
}

int64_t sorvan_full_get_segment_t0(sorvan_context *ctx, int i) {
    return sorvan_full_get_segment_t0_from_state(ctx->state, i);
}

int64_t sorvan_full_get_segment_t1_from_state(sorvan_state *state, int i) {
    const sorvan_segment &segment = segment_of(state, i);
    if (!maps_times(state)) return segment.t1;
    // Mapping can squeeze a short segment to nothing; it keeps at least 10 cs.
    const int64_t t0 = sorvan_vad_map_time(state->vad_mapping, segment.t0);
    const int64_t t1 = sorvan_vad_map_time(state->vad_mapping, segment.t1);
    return t1 < t0 + 10 ? t0 + 10 : t1;
}

int64_t sorvan_full_get_segment_t1(sorvan_context *ctx, int i) {
    return sorvan_full_get_segment_t1_from_state(ctx->state, i);
}

const char *sorvan_full_get_segment_text_from_state(sorvan_state *state, int i) {
    return segment_of(state, i).text.c_str();
}

const char *sorvan_full_get_segment_text(sorvan_context *ctx, int i) {
    return sorvan_full_get_segment_text_from_state(ctx->state, i);
}

bool sorvan_full_get_segment_speaker_turn_next_from_state(sorvan_state *state, int i) {
    return segment_of(state, i).speaker_turn_next;
}

bool sorvan_full_get_segment_speaker_turn_next(sorvan_context *ctx, int i) {
    return sorvan_full_get_segment_speaker_turn_next_from_state(ctx->state, i);
}

float sorvan_full_get_segment_no_speech_prob_from_state(sorvan_state *state, int i) {
    return segment_of(state, i).no_speech_prob;
}

float sorvan_full_get_segment_no_speech_prob(sorvan_context *ctx, int i) {
    return sorvan_full_get_segment_no_speech_prob_from_state(ctx->state, i);
}

float sorvan_full_get_segment_temperature_from_state(sorvan_state *state, int i) {
    return segment_of(state, i).temperature;
}

float sorvan_full_get_segment_temperature(sorvan_context *ctx, int i) {
    return sorvan_full_get_segment_temperature_from_state(ctx->state, i);
}

int sorvan_full_n_tokens_from_state(sorvan_state *state, int i) {
    return (int)segment_of(state, i).tokens.size();
}

int sorvan_full_n_tokens(sorvan_context *ctx, int i) {
    return sorvan_full_n_tokens_from_state(ctx->state, i);
}

// An id without a vocabulary entry gets an empty one, so the text stays valid as long as the
// context; this writes to the context's vocabulary.
const char *sorvan_full_get_token_text_from_state(sorvan_context *ctx, sorvan_state *state, int i, int j) {
    return ctx->vocab.token_texts[token_of(state, i, j).id].c_str();
}

const char *sorvan_full_get_token_text(sorvan_context *ctx, int i, int j) {
    return sorvan_full_get_token_text_from_state(ctx, ctx->state, i, j);
}

sorvan_token sorvan_full_get_token_id_from_state(sorvan_state *state, int i, int j) {
    return token_of(state, i, j).id;
}

sorvan_token sorvan_full_get_token_id(sorvan_context *ctx, int i, int j) {
    return sorvan_full_get_token_id_from_state(ctx->state, i, j);
}

sorvan_token_data sorvan_full_get_token_data_from_state(sorvan_state *state, int i, int j) {
    return token_of(state, i, j);
}

sorvan_token_data sorvan_full_get_token_data(sorvan_context *ctx, int i, int j) {
    return sorvan_full_get_token_data_from_state(ctx->state, i, j);
}

float sorvan_full_get_token_p_from_state(sorvan_state *state, int i, int j) {
    return token_of(state, i, j).p;
}

float sorvan_full_get_token_p(sorvan_context *ctx, int i, int j) {
    return sorvan_full_get_token_p_from_state(ctx->state, i, j);
}
