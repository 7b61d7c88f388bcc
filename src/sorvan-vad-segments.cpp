// Speech segments from per-window speech probabilities: a hysteresis scan with a split of overlong
// speech, merging of close segments, removal of short ones, padding, and the segments result.
//
// Divisions: scan, clean-up, padding, entry points, results.
#include "sorvan-vad.h"

#include <algorithm>
#include <climits>

namespace {

constexpr const char *kSegments = "sorvan_vad_segments_from_probs";

// Integer division, so each millisecond parameter below becomes a whole number of samples; the
// other constants here assume 16 samples per ms.
constexpr int64_t SAMPLES_PER_MS = SORVAN_SAMPLE_RATE / 1000;

// Silence that marks a place where overlong speech may be split (98 ms).
constexpr int64_t SPLIT_SILENCE = 1568;

// Segments closer than this (0.2 s) are one.
constexpr int64_t MERGE_GAP = 3200;

// No split at all.
constexpr int64_t NO_MAX_SPEECH = 1073741823;

// The longest speech allowed before a split, in samples: whole seconds times the sample rate, less
// one window and both pads. For example, 30.7 s with W = 512 and a 480-sample pad gives 30 * 16000
// - 512 - 960 = 478528 at 16 kHz.
int64_t max_speech_samples(const sorvan_vad_params &params, int64_t W, int64_t pad) {
    // Negative and NaN durations split nothing either (and stay clear of the integer conversion).
    if (!(params.max_speech_duration_s <= 100000.0f) || params.max_speech_duration_s < 0.0f) return NO_MAX_SPEECH;
    const int64_t n = (int64_t)(int)params.max_speech_duration_s * SORVAN_SAMPLE_RATE - W - 2 * pad;
    // A limit shorter than one window plus both pads, or one that does not fit in 32 bits, turns
    // splitting off.
    return n < 0 || n > INT32_MAX ? NO_MAX_SPEECH : n;
}

// ---- scan ----

// Hysteresis over the probabilities: speech starts at threshold and ends after min_silence below
// the lower threshold; speech longer than max_speech is cut at the last long-enough pause, or
// where it reaches the limit when there was none.
std::vector<sorvan_vad_span> scan(const std::vector<float> &probs, int64_t W, const sorvan_vad_params &params) {
    const int64_t L           = W * (int64_t)probs.size();
    const int64_t min_speech  = (int64_t)params.min_speech_duration_ms * SAMPLES_PER_MS;
    const int64_t min_silence = (int64_t)params.min_silence_duration_ms * SAMPLES_PER_MS;
    const int64_t pad         = (int64_t)params.speech_pad_ms * SAMPLES_PER_MS;
    const float threshold     = params.threshold;
    // The lower threshold for hysteresis is 0.15 below the threshold but never under 0.01: 0.5
    // gives 0.35, and 0.1 gives 0.01.
    const float neg_threshold = std::max(threshold - 0.15f, 0.01f);
    const int64_t max_speech  = max_speech_samples(params, W, pad);

    std::vector<sorvan_vad_span> out;
    bool triggered = false, open = false;
    // Zero means unset for these. temp_end is where the current silence began, prev_end is a split
    // point found in a pause, and next_start is where speech resumed after that pause.
    int64_t start = 0, temp_end = 0, prev_end = 0, next_start = 0;
    for (size_t i = 0; i < probs.size(); ++i) {
        const int64_t cur = (int64_t)i * W;
        const float p     = probs[i];
        if (p >= threshold) {
            // When speech comes back after a silence has begun, this records the resume point as
            // the start for a later split, unless one was already recorded after prev_end.
            if (temp_end != 0 && next_start < prev_end) next_start = cur;
            temp_end = 0;
            if (!triggered) {
                triggered = open = true;
                start            = cur;
                // The opening window skips the limit and silence checks.
                continue;
            }
        }
        // Overlong speech is cut at prev_end if there was a pause. It then carries on from
        // next_start if speech resumed after that pause, or closes.
        if (triggered && cur - start > max_speech) {
            if (prev_end != 0) {
                out.push_back({start, prev_end});
                if (next_start >= prev_end) {
                    start = next_start;
                } else {
                    triggered = open = false;
                }
                next_start = prev_end = temp_end = 0;
            } else {
                // With no pause to use, the segment is cut where it is. The next window at or
                // above threshold opens a new one.
                out.push_back({start, cur});
                triggered = open = false;
                start = next_start = prev_end = temp_end = 0;
                continue;
            }
        }
        if (p < neg_threshold && triggered) {
            if (temp_end == 0) temp_end = cur;
            if (cur - temp_end < min_silence) {
                // A pause longer than SPLIT_SILENCE (98 ms) but still shorter than min_silence
                // does not end speech. It only marks a split point.
                if (cur - temp_end > SPLIT_SILENCE) prev_end = temp_end;
            } else {
                // A silence of min_silence or more ends the segment at the start of that silence.
                // The segment is kept only if it is longer than min_speech.
                if (temp_end - start > min_speech) out.push_back({start, temp_end});
                triggered = open = false;
                temp_end = next_start = prev_end = 0;
            }
        }
    }
    // Speech still open after the last window runs to the end of the audio.
    if (open && L - start > min_speech) out.push_back({start, L});
    return out;
}

// ---- clean-up ----

void merge_close(std::vector<sorvan_vad_span> &segments) {
    if (segments.size() < 2) return;
    std::vector<sorvan_vad_span> merged;
    for (const sorvan_vad_span &s : segments) {
        // Each new segment is compared with the already merged end, so chains merge. For example,
        // [0, 8000] and [10000, 20000] have a gap of 2000 < 3200 and become [0, 20000].
        if (!merged.empty() && s.start - merged.back().end < MERGE_GAP) {
            merged.back().end = s.end;
        } else {
            merged.push_back(s);
        }
    }
    SORVAN_LOG_INFO("%s: Merged %d adjacent segments, now have %d segments\n", kSegments,
                    (int)(segments.size() - merged.size()), (int)merged.size());
    segments = std::move(merged);
}

void remove_short(std::vector<sorvan_vad_span> &segments, int64_t min_speech) {
    std::vector<sorvan_vad_span> kept;
    for (size_t i = 0; i < segments.size(); ++i) {
        const int64_t length = segments[i].end - segments[i].start;
        // Only strictly shorter segments go. This runs after merging, so short pieces that were
        // merged survive.
        if (length < min_speech) {
            SORVAN_LOG_INFO("%s: Removing segment %d (too short: %d samples)\n", kSegments, (int)i, (int)length);
            continue;
        }
        kept.push_back(segments[i]);
    }
    segments = std::move(kept);
    SORVAN_LOG_INFO("%s: Final speech segments after filtering: %d\n", kSegments, (int)segments.size());
}

int64_t samples_to_cs(int64_t samples) {
    // Rounds half up. At 16 kHz, 8080 samples is 50.5 cs and becomes 51.
    return (int64_t)(samples / (double)SORVAN_SAMPLE_RATE * 100 + 0.5);
}

} // namespace

// ---- padding ----

void sorvan_vad_pad_spans(std::vector<sorvan_vad_span> &segments, int64_t pad, int64_t L) {
    if (segments.empty()) return;
    // Only the outer ends are clamped to [0, L]. An inner padded end stays between its neighbours.
    segments[0].start = std::max<int64_t>(0, segments[0].start - pad);
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        sorvan_vad_span &cur  = segments[i];
        sorvan_vad_span &next = segments[i + 1];
        const int64_t gap     = next.start - cur.end;
        // A narrow gap is split between its sides. For example, with pad 480 and a gap of 600,
        // each side gains 300, so spans never overlap. An odd gap leaves one sample unassigned.
        if (gap < 2 * pad) {
            cur.end += gap / 2;
            next.start = std::max<int64_t>(0, next.start - gap / 2);
        } else {
            cur.end    = std::min(L, cur.end + pad);
            next.start = std::max<int64_t>(0, next.start - pad);
        }
    }
    segments.back().end = std::min(L, segments.back().end + pad);
}

std::vector<sorvan_vad_segment> sorvan_vad_segments_compute(const std::vector<float> &probs, int n_window,
                                                            const sorvan_vad_params &params) {
    SORVAN_LOG_INFO("%s: detecting speech timestamps using %d probabilities\n", kSegments, (int)probs.size());
    const int64_t W          = n_window;
    const int64_t L          = W * (int64_t)probs.size();
    const int64_t min_speech = (int64_t)params.min_speech_duration_ms * SAMPLES_PER_MS;
    const int64_t pad        = (int64_t)params.speech_pad_ms * SAMPLES_PER_MS;

    // Merging comes before removal, and padding comes last, so the padding never affects the gap
    // or length checks.
    std::vector<sorvan_vad_span> segments = scan(probs, W, params);
    merge_close(segments);
    remove_short(segments, min_speech);
    sorvan_vad_pad_spans(segments, pad, L);

    std::vector<sorvan_vad_segment> result;
    result.reserve(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        const sorvan_vad_span &s = segments[i];
        result.push_back({samples_to_cs(s.start), samples_to_cs(s.end)});
        const double t0 = s.start / (double)SORVAN_SAMPLE_RATE;
        const double t1 = s.end / (double)SORVAN_SAMPLE_RATE;
        SORVAN_LOG_INFO("%s: VAD segment %d: start = %.2f, end = %.2f (duration: %.2f)\n", kSegments, (int)i, t0, t1,
                        t1 - t0);
    }
    return result;
}

// ---- entry points ----

sorvan_vad_segments *sorvan_vad_segments_from_probs(sorvan_vad_context *vctx, sorvan_vad_params params) {
    // The caller owns the result and releases it with sorvan_vad_free_segments.
    auto *result = new sorvan_vad_segments;
    // Reads the probabilities of the last detection, so a detection must have run on vctx first.
    result->data = sorvan_vad_segments_compute(vctx->probs, vctx->model.hparams.n_window, params);
    return result;
}

sorvan_vad_segments *sorvan_vad_segments_from_samples(sorvan_vad_context *vctx, sorvan_vad_params params,
                                                      const float *samples, int n_samples) {
    SORVAN_LOG_INFO("%s: detecting speech timestamps in %d samples\n", __func__, n_samples);
    // Returns null on failure, without touching the probabilities of an earlier run.
    if (!sorvan_vad_detect_speech(vctx, samples, n_samples)) {
        SORVAN_LOG_ERROR("%s: failed to detect speech\n", __func__);
        return nullptr;
    }
    return sorvan_vad_segments_from_probs(vctx, params);
}

// ---- results ----

int sorvan_vad_segments_n_segments(sorvan_vad_segments *segments) {
    return (int)segments->data.size();
}

float sorvan_vad_segments_get_segment_t0(sorvan_vad_segments *segments, int i_segment) {
    // Gives centiseconds, not seconds. i_segment must lie in [0, sorvan_vad_segments_n_segments).
    return (float)segments->data[i_segment].start;
}

float sorvan_vad_segments_get_segment_t1(sorvan_vad_segments *segments, int i_segment) {
    return (float)segments->data[i_segment].end;
}

void sorvan_vad_free_segments(sorvan_vad_segments *segments) {
    delete segments;
}
