// Parallel transcription: equal consecutive chunks of the audio, each on its own state and thread,
// merged into the default state's segments in time order.
#include "sorvan-full.h"
#include "sorvan-segments.h"
#include "sorvan-vad.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace {

constexpr const char *kParallel = "sorvan_full_parallel";

struct chunk {
    sorvan_state *state = nullptr;
    int start           = 0; // first sample
    int length          = 0; // samples
};

// Chunks 1 … n-1 of the samples after the offset, each with a new state. Empty when a state cannot
// be made (the ones made are released).
std::vector<chunk> make_chunks(sorvan_context *ctx, int offset, int per, int n_samples, int n_processors) {
    std::vector<chunk> chunks;
    for (int k = 1; k < n_processors; ++k) {
        const int start     = offset + k * per;
        const int end       = k == n_processors - 1 ? n_samples : start + per;
        sorvan_state *state = sorvan_init_state(ctx);
        if (state == nullptr) {
            for (chunk &c : chunks) sorvan_free_state(c.state);
            return {};
        }
        chunks.push_back({state, start, end - start});
    }
    return chunks;
}

// A chunk's run prints nothing and calls nothing back: only the calling thread reports. Its
// samples are its whole range, so no offset or duration applies inside it.
sorvan_full_params chunk_params(sorvan_full_params params) {
    params.offset_ms                      = 0;
    params.duration_ms                    = 0;
    params.print_progress                 = false;
    params.print_realtime                 = false;
    params.new_segment_callback           = nullptr;
    params.new_segment_callback_user_data = nullptr;
    params.progress_callback              = nullptr;
    params.progress_callback_user_data    = nullptr;
    return params;
}

// A time of a chunk's run on the input's time line; -1 (no time) stays.
int64_t shifted(int64_t t, int64_t shift) {
    return t < 0 ? t : t + shift;
}

// Moves a chunk's segments, with their tokens' times, to the default state at their absolute times;
// a segment never starts before the previous one ends, nor ends before it starts.
void merge_segments(sorvan_context *ctx, sorvan_state &into, sorvan_state &from, int64_t shift,
                    const sorvan_full_params &params) {
    for (sorvan_segment &segment : from.segments) {
        segment.t0 += shift;
        segment.t1 += shift;
        for (sorvan_token_data &token : segment.tokens) {
            token.t0    = shifted(token.t0, shift);
            token.t1    = shifted(token.t1, shift);
            token.t_dtw = shifted(token.t_dtw, shift);
        }
        if (!into.segments.empty() && segment.t0 < into.segments.back().t1) {
            segment.t0 = into.segments.back().t1;
            segment.t1 = std::max(segment.t1, segment.t0);
            if (params.token_timestamps) sorvan_tokens_keep_inside(segment.tokens, segment.t0, segment.t1);
        }
        into.segments.push_back(std::move(segment));
        if (params.new_segment_callback) {
            params.new_segment_callback(ctx, &into, 1, params.new_segment_callback_user_data);
        }
    }
}

void add_timings(sorvan_state &into, const sorvan_state &from) {
    into.t_mel_us += from.t_mel_us;
    into.t_sample_us += from.t_sample_us;
    into.t_encode_us += from.t_encode_us;
    into.t_decode_us += from.t_decode_us;
    into.t_batchd_us += from.t_batchd_us;
    into.t_prompt_us += from.t_prompt_us;
    into.n_sample += from.n_sample;
    into.n_encode += from.n_encode;
    into.n_decode += from.n_decode;
    into.n_batchd += from.n_batchd;
    into.n_prompt += from.n_prompt;
}

int64_t chunk_shift(const sorvan_full_params &params, int k, int per) {
    return (int64_t)(params.offset_ms / 10.0) + (int64_t)k * per / 160;
}

void log_splits(const sorvan_full_params &params, int n_processors, int per) {
    SORVAN_LOG_WARN("\n");
    SORVAN_LOG_WARN("%s: the audio has been split into %d chunks at the following times:\n", kParallel, n_processors);
    for (int k = 1; k < n_processors; ++k) {
        SORVAN_LOG_WARN("%s: split %d - %s\n", kParallel, k,
                        sorvan_timestamp_text(chunk_shift(params, k, per)).c_str());
    }
    SORVAN_LOG_WARN("%s: the transcription quality may be degraded near these boundaries\n", kParallel);
}

} // namespace

int sorvan_full_parallel(sorvan_context *ctx, sorvan_full_params params, const float *samples, int n_samples,
                         int n_processors) {
    if (n_processors <= 1 || ctx->state == nullptr) return sorvan_full(ctx, params, samples, n_samples);
    std::vector<float> reduced;
    if (params.vad) {
        const int step = sorvan_full_reduce_to_speech(ctx, kParallel, params, samples, n_samples, reduced);
        if (step != 1) return step;
        samples   = reduced.data();
        n_samples = (int)reduced.size();
        // The speech is transcribed as it comes out of detection, so run it without VAD from here.
        params.vad = false;
    } else {
        sorvan_vad_mapping_clear(*ctx->state);
    }
    // The chunks share out the range the offset and duration select, not the whole input.
    // In 64 bits: an offset of hours times 16 samples per millisecond leaves the int range.
    const int offset = (int)std::min<int64_t>((int64_t)params.offset_ms * 16, n_samples);
    const int end    = params.duration_ms > 0
                           ? (int)std::min<int64_t>(n_samples, offset + (int64_t)params.duration_ms * 16)
                           : n_samples;
    const int per    = (end - offset) / n_processors;
    // Too little audio after the offset to give every processor some: the single run reports it.
    if (per <= 0) return sorvan_full_run(ctx, ctx->state, params, samples, n_samples);
    std::vector<chunk> chunks = make_chunks(ctx, offset, per, end, n_processors);
    if (chunks.empty()) {
        SORVAN_LOG_WARN("%s: failed to create a state per chunk - transcribing in one piece\n", kParallel);
        return sorvan_full_run(ctx, ctx->state, params, samples, n_samples);
    }
    std::vector<std::thread> threads;
    const sorvan_full_params others = chunk_params(params);
    for (chunk &c : chunks) {
        // A chunk's failure is not reported; the same error (an invalid suppression expression)
        // reaches the caller from the first chunk.
        threads.emplace_back([ctx, &c, &others, samples] {
            try {
                sorvan_full_with_state(ctx, c.state, others, samples + c.start, c.length);
            } catch (const std::exception &) {
            }
        });
    }
    sorvan_full_params first = params;
    first.print_realtime     = false;
    first.duration_ms        = 0;
    const int result         = sorvan_full_run(ctx, ctx->state, first, samples, offset + per);
    for (std::thread &t : threads) t.join();

    sorvan_state &main_state = *ctx->state;
    for (size_t i = 0; i < chunks.size(); ++i) {
        merge_segments(ctx, main_state, *chunks[i].state, chunk_shift(params, (int)i + 1, per), params);
        add_timings(main_state, *chunks[i].state);
        sorvan_free_state(chunks[i].state);
    }
    main_state.t_mel_us /= n_processors;
    main_state.t_sample_us /= n_processors;
    main_state.t_encode_us /= n_processors;
    main_state.t_decode_us /= n_processors;
    log_splits(params, n_processors, per);
    return result;
}
