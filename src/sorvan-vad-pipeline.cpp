// The voice activity step of a run: speech segments of the input copied into one reduced buffer,
// 0.1 s of silence between them, and the table that maps times of the reduced audio back onto
// the input.
//
// Divisions: time units, reduction, run step, mapping.
#include "sorvan-vad.h"

#include <algorithm>
#include <new>

namespace {

constexpr const char *kVad = "sorvan_vad";

// Silence put between two copied segments (0.1 s).
constexpr int64_t GAP_SAMPLES = SORVAN_SAMPLE_RATE / 10;

// Intermediate mapping points every 20 cs inside segments of more than a second.
constexpr int64_t MAPPING_STEP = 20;
constexpr int64_t MAPPING_MIN  = 100;

// ---- time units ----

int64_t cs_to_samples(int64_t cs) {
    return (int64_t)(cs / 100.0 * SORVAN_SAMPLE_RATE + 0.5);
}

int64_t samples_to_cs(int64_t samples) {
    return (int64_t)(samples / (double)SORVAN_SAMPLE_RATE * 100 + 0.5);
}

double seconds(int64_t samples) {
    return samples / (double)SORVAN_SAMPLE_RATE;
}

struct copy_range {
    int64_t start = 0; // input samples
    int64_t end   = 0; // exclusive
};

// The input samples each segment copies: from its start to its end plus the overlap (none for the
// last), both clamped to the last input sample.
std::vector<copy_range> copy_ranges(const std::vector<sorvan_vad_segment> &segments, int64_t n_samples,
                                    int64_t overlap) {
    std::vector<copy_range> ranges;
    int64_t total      = 0;
    const int64_t last = n_samples - 1;
    for (size_t i = 0; i < segments.size(); ++i) {
        const int64_t extra = i + 1 < segments.size() ? overlap : 0;
        copy_range r;
        r.start = std::min(cs_to_samples(segments[i].start), last);
        r.end   = std::max(r.start, std::min(cs_to_samples(segments[i].end) + extra, last));
        SORVAN_LOG_INFO("%s: Including segment %d: %.2f - %.2f (duration: %.2f)\n", kVad, (int)i, seconds(r.start),
                        seconds(r.end), seconds(r.end - r.start));
        total += r.end - r.start;
        ranges.push_back(r);
    }
    SORVAN_LOG_INFO("%s: total duration of speech segments: %.2f seconds\n", kVad, seconds(total));
    return ranges;
}

// Points of one copied segment: its ends and, in a long one, a point every MAPPING_STEP.
void add_segment_points(std::vector<sorvan_vad_time_point> &mapping, const sorvan_vad_segment &seg, int64_t vad_start,
                        int64_t vad_end) {
    mapping.push_back({vad_start, seg.start});
    mapping.push_back({vad_end, seg.end});
    const int64_t duration = vad_end - vad_start;
    if (duration > MAPPING_MIN && duration / MAPPING_STEP > 1) {
        for (int64_t t = MAPPING_STEP; vad_start + t < vad_end; t += MAPPING_STEP) {
            mapping.push_back({vad_start + t, seg.start + t * (seg.end - seg.start) / duration});
        }
    }
}

void sort_points(std::vector<sorvan_vad_time_point> &mapping) {
    std::stable_sort(
        mapping.begin(), mapping.end(),
        [](const sorvan_vad_time_point &a, const sorvan_vad_time_point &b) { return a.reduced < b.reduced; });
    auto same = [](const sorvan_vad_time_point &a, const sorvan_vad_time_point &b) { return a.reduced == b.reduced; };
    mapping.erase(std::unique(mapping.begin(), mapping.end(), same), mapping.end());
}

} // namespace

// ---- reduction ----

sorvan_vad_reduction sorvan_vad_reduce(const std::vector<sorvan_vad_segment> &segments, const float *samples,
                                       int n_samples, float samples_overlap) {
    sorvan_vad_reduction out;
    if (segments.empty() || n_samples <= 0) return out;
    // A negative or absurd overlap would shrink ranges or reach past the input.
    const float overlap_samples = samples_overlap * SORVAN_SAMPLE_RATE;
    const int64_t overlap = overlap_samples > 0.0f ? (int64_t)std::min<float>(overlap_samples, (float)n_samples) : 0;

    const std::vector<copy_range> ranges = copy_ranges(segments, n_samples, overlap);
    int64_t total                        = 0;
    for (const copy_range &r : ranges) total += r.end - r.start;
    out.samples.assign((size_t)(total + (int64_t)(segments.size() - 1) * GAP_SAMPLES), 0.0f);

    int64_t offset = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        const sorvan_vad_segment &seg = segments[i];
        const int64_t len             = ranges[i].end - ranges[i].start;
        const int64_t vad_start       = samples_to_cs(offset);
        const int64_t vad_end         = samples_to_cs(offset + len);
        if (len > 0) {
            std::copy(samples + ranges[i].start, samples + ranges[i].end, out.samples.begin() + offset);
            add_segment_points(out.mapping, seg, vad_start, vad_end);
            SORVAN_LOG_INFO("%s: vad_segment_info: orig_start: %.2f, orig_end: %.2f, vad_start: %.2f, vad_end: %.2f\n",
                            kVad, seg.start / 100.0, seg.end / 100.0, vad_start / 100.0, vad_end / 100.0);
        }
        if (i + 1 < segments.size()) {
            out.mapping.push_back({vad_end, seg.end});
            offset += len + GAP_SAMPLES;
            out.mapping.push_back({samples_to_cs(offset), segments[i + 1].start});
        } else {
            offset += len;
        }
    }
    sort_points(out.mapping);
    SORVAN_LOG_INFO("%s: Created time mapping table with %d points\n", kVad, (int)out.mapping.size());
    SORVAN_LOG_INFO("%s: Reduced audio from %d to %d samples (%.1f%% reduction)\n", kVad, n_samples, (int)offset,
                    (1.0 - (double)offset / n_samples) * 100);
    return out;
}

// ---- run step ----

bool sorvan_vad_run(sorvan_state &state, const sorvan_full_params &params, const float *samples, int n_samples,
                    std::vector<float> &reduced) {
    SORVAN_LOG_INFO("%s: VAD is enabled, processing speech segments only\n", kVad);
    sorvan_vad_mapping_clear(state);
    reduced.clear();
    // A run naming another model gets that model, not the one an earlier run loaded.
    const char *path = params.vad_model_path != nullptr ? params.vad_model_path : "";
    if (state.vad_context != nullptr && state.vad_context->path != path) {
        sorvan_vad_free(state.vad_context);
        state.vad_context = nullptr;
    }
    if (state.vad_context == nullptr) {
        state.vad_context =
            sorvan_vad_init_from_file_with_params(params.vad_model_path, sorvan_vad_default_context_params());
        if (state.vad_context == nullptr) {
            SORVAN_LOG_ERROR("%s: failed to initialize VAD context\n", kVad);
            return false;
        }
    }
    // Detection computes with the run's threads: more than the caller gave the run would compete
    // for the same cores, and the graph of one window is too small to gain from them.
    state.vad_context->params.n_threads = std::max(1, params.n_threads);
    std::unique_ptr<sorvan_vad_segments, void (*)(sorvan_vad_segments *)> segments(
        sorvan_vad_segments_from_samples(state.vad_context, params.vad_params, samples, n_samples),
        sorvan_vad_free_segments);
    if (segments == nullptr) {
        SORVAN_LOG_ERROR("%s: failed to detect speech\n", kVad);
        return false;
    }
    if (segments->data.empty()) return true;

    state.vad_used = true;
    SORVAN_LOG_INFO("%s: detected %d speech segments\n", kVad, (int)segments->data.size());
    try {
        sorvan_vad_reduction r =
            sorvan_vad_reduce(segments->data, samples, n_samples, params.vad_params.samples_overlap);
        reduced           = std::move(r.samples);
        state.vad_mapping = std::move(r.mapping);
    } catch (const std::bad_alloc &) {
        SORVAN_LOG_ERROR("%s: failed to allocate memory for filtered samples\n", kVad);
        sorvan_vad_mapping_clear(state);
        return false;
    }
    return true;
}

// ---- mapping ----

void sorvan_vad_mapping_clear(sorvan_state &state) {
    state.vad_used = false;
    state.vad_mapping.clear();
}

int64_t sorvan_vad_map_time(const std::vector<sorvan_vad_time_point> &mapping, int64_t t) {
    if (mapping.empty()) return t;
    if (t <= mapping.front().reduced) return mapping.front().input;
    if (t >= mapping.back().reduced) return mapping.back().input;
    auto next = std::lower_bound(mapping.begin(), mapping.end(), t,
                                 [](const sorvan_vad_time_point &p, int64_t v) { return p.reduced < v; });
    if (next->reduced == t) return next->input;
    const sorvan_vad_time_point &prev = *(next - 1);
    return prev.input + (t - prev.reduced) * (next->input - prev.input) / (next->reduced - prev.reduced);
}
