// common-output-text.cpp: the plain-text, WebVTT and SubRip forms of a run's segments.
#include "common-output-text.h"
#include "common-speaker.h"
#include "common-timestamp.h"

// Checks diarize first, so the channel buffers are looked at only when diarize is set; a mono
// input read with --diarize still gets no labels.
bool output_has_speakers(const output_source &src) {
    return src.params->diarize && src.pcmf32s->size() == 2;
}

std::string output_speaker(const output_source &src, int i, bool id_only) {
    if (!output_has_speakers(src)) return "";
    // The span comes from segment i of the context's default state, so the label belongs to the
    // last run's results.
    return estimate_diarization_speaker(*src.pcmf32s, sorvan_full_get_segment_t0(src.ctx, i),
                                        sorvan_full_get_segment_t1(src.ctx, i), id_only);
}

void output_txt(std::ostream &out, const output_source &src) {
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        // The label sits right against the text with no space, as in "(speaker 1)Hello".
        out << output_speaker(src, i, false) << sorvan_full_get_segment_text(src.ctx, i) << "\n";
    }
}

void output_vtt(std::ostream &out, const output_source &src) {
    out << "WEBVTT\n\n";
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        out << to_timestamp(sorvan_full_get_segment_t0(src.ctx, i)) << " --> "
            << to_timestamp(sorvan_full_get_segment_t1(src.ctx, i)) << "\n";
        // With id_only the tag reads "<v Speaker0>", "<v Speaker1>" or "<v Speaker?>".
        if (output_has_speakers(src)) out << "<v Speaker" << output_speaker(src, i, true) << ">";
        out << sorvan_full_get_segment_text(src.ctx, i) << "\n\n";
    }
}

void output_srt(std::ostream &out, const output_source &src) {
    const int n_segments = sorvan_full_n_segments(src.ctx);
    for (int i = 0; i < n_segments; ++i) {
        // Cue numbers continue from the segment offset: with offset_n 10 the first cue is 11, with
        // 0 it is 1.
        out << src.params->offset_n + i + 1 << "\n";
        // The comma form gives SubRip times such as "00:00:01,500".
        out << to_timestamp(sorvan_full_get_segment_t0(src.ctx, i), true) << " --> "
            << to_timestamp(sorvan_full_get_segment_t1(src.ctx, i), true) << "\n";
        out << output_speaker(src, i, false) << sorvan_full_get_segment_text(src.ctx, i) << "\n\n";
    }
}
