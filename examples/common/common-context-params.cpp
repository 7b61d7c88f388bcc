// common-context-params.cpp: the context settings the front ends take from their options.
#include "common-context-params.h"

#include "common-text.h"

namespace {

struct preset_name {
    const char *name;
    sorvan_alignment_heads_preset preset;
};

const preset_name k_presets[] = {
    {"tiny.en", SORVAN_AHEADS_TINY_EN},     {"tiny", SORVAN_AHEADS_TINY},
    {"base.en", SORVAN_AHEADS_BASE_EN},     {"base", SORVAN_AHEADS_BASE},
    {"small.en", SORVAN_AHEADS_SMALL_EN},   {"small", SORVAN_AHEADS_SMALL},
    {"medium.en", SORVAN_AHEADS_MEDIUM_EN}, {"medium", SORVAN_AHEADS_MEDIUM},
    {"large.v1", SORVAN_AHEADS_LARGE_V1},   {"large.v2", SORVAN_AHEADS_LARGE_V2},
    {"large.v3", SORVAN_AHEADS_LARGE_V3},   {"large.v3.turbo", SORVAN_AHEADS_LARGE_V3_TURBO},
};

} // namespace

std::optional<sorvan_alignment_heads_preset> common_dtw_preset(const std::string &name) {
    // Names are compared whole, so "large.v3" never matches the entry "large.v3.turbo", and the
    // order of the table does not matter.
    for (const preset_name &p : k_presets) {
        if (name == p.name) return p.preset;
    }
    return std::nullopt;
}

std::optional<sorvan_context_params> common_context_params(const sorvan_params &params, std::string &diagnostics) {
    // Only the fields set below override the library defaults; every other setting keeps its
    // default value.
    sorvan_context_params cparams = sorvan_context_default_params();
    cparams.use_gpu               = params.use_gpu;
    cparams.flash_attn            = params.flash_attn;
    cparams.gpu_device            = params.device;
    // With no --dtw given, token timestamps are left at their default and no preset is looked up.
    if (!params.dtw.empty()) {
        const auto preset = common_dtw_preset(params.dtw);
        if (!preset) {
            // The message is appended to `diagnostics`, so messages from earlier steps are kept.
            // The caller must not use any settings when nothing is returned.
            diagnostics += common_format("error: unknown DTW preset '%s'\n", params.dtw.c_str());
            return std::nullopt;
        }
        cparams.dtw_token_timestamps = true;
        cparams.dtw_aheads_preset    = *preset;
    }
    return cparams;
}
