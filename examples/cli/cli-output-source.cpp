// cli-output-source.cpp: the speaker labels the result writers put on segments.
#include "cli-output-formats.h"
#include "common-speaker.h"

bool cli_has_speakers(const cli_output_source &src) {
    return src.params->diarize && src.pcmf32s->size() == 2;
}

std::string cli_speaker(const cli_output_source &src, int i, bool id_only) {
    if (!cli_has_speakers(src)) return "";
    return estimate_diarization_speaker(*src.pcmf32s, sorvan_full_get_segment_t0(src.ctx, i),
                                        sorvan_full_get_segment_t1(src.ctx, i), id_only);
}
