// Spoken-language detection: the decoder's logits for the language tokens after start-of-transcript,
// turned into probabilities.
#include "sorvan-impl.h"

#include <algorithm>
#include <cmath>

namespace {

// Fills state.lang_logits with (logit, language id) for every language of the table, largest first.
void rank_languages(const sorvan_context &ctx, sorvan_state &state) {
    const float *row = state.logits.data();
    // Cleared first so that a repeated detection on the same state ranks only the newest logits.
    state.lang_logits.clear();
    for (int id : sorvan_lang_ids_by_code()) {
        // Language tokens follow start-of-transcript, so the logit of language id sits at
        // token_sot + 1 + id.
        state.lang_logits.emplace_back(row[ctx.vocab.token_sot + 1 + id], id);
    }
    std::sort(state.lang_logits.begin(), state.lang_logits.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
}

// Soft-max over the ranked logits, in double precision, written at each language's id.
void write_probabilities(const std::vector<std::pair<double, int>> &ranked, float *lang_probs) {
    // Sorting put the largest logit first; subtracting it keeps every exponent at or below 1, so
    // exp cannot overflow.
    const double max_logit = ranked.front().first;
    double sum             = 0.0;
    for (const auto &entry : ranked) sum += std::exp(entry.first - max_logit);
    // Only the table's language ids are written. For example, logits 2 and 0 give about 0.88 and
    // 0.12.
    for (const auto &entry : ranked) lang_probs[entry.second] = (float)(std::exp(entry.first - max_logit) / sum);
}

} // namespace

int sorvan_lang_auto_detect_with_state(sorvan_context *ctx, sorvan_state *state, int offset_ms, int n_threads,
                                       float *lang_probs) {
    const char *f    = "sorvan_lang_auto_detect_with_state";
    // One mel frame per 10 ms: an offset of 250 ms starts the encoder at frame 25.
    const int window = offset_ms / 10;
    if (window < 0) {
        SORVAN_LOG_ERROR("%s: offset %dms is before the start of the audio\n", f, offset_ms);
        return -1;
    }
    if (window >= sorvan_n_len_from_state(state)) {
        SORVAN_LOG_ERROR("%s: offset %dms is past the end of the audio (%dms)\n", f, offset_ms,
                         sorvan_n_len_from_state(state) * 10);
        return -2;
    }
    if (sorvan_encode_with_state(ctx, state, window, n_threads) != 0) {
        SORVAN_LOG_ERROR("%s: failed to encode\n", f);
        return -6;
    }
    const sorvan_token prompt = ctx->vocab.token_sot;
    // A one-token prompt at past length 0 leaves the logits that follow start-of-transcript.
    if (sorvan_decode_with_state(ctx, state, &prompt, 1, 0, n_threads) != 0) {
        SORVAN_LOG_ERROR("%s: failed to decode\n", f);
        return -7;
    }
    rank_languages(*ctx, *state);
    if (lang_probs != nullptr) write_probabilities(state->lang_logits, lang_probs);
    // The most likely language id. Errors are negative: -1, -2, -6 or -7.
    return state->lang_logits.front().second;
}

int sorvan_lang_auto_detect(sorvan_context *ctx, int offset_ms, int n_threads, float *lang_probs) {
    if (ctx->state == nullptr) {
        SORVAN_LOG_ERROR("%s: ERROR state was not loaded.\n", __func__);
        return -1;
    }
    // Detection runs on the context's own state, so it overwrites that state's encoder, decoder
    // and ranking results.
    return sorvan_lang_auto_detect_with_state(ctx, ctx->state, offset_ms, n_threads, lang_probs);
}
