// server-request.cpp: the form fields of a transcription request and the run parameters they lead to.
#include "server-request.h"

#include "common-options.h"
#include "common-run-params.h"
#include "common-text.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

// One form field and how its text changes the options; false when the text is not a value of
// the field's kind.
struct form_field {
    // The name looked up in the multipart request.
    const char *name;
    std::function<bool(sorvan_params &, const std::string &)> apply;
    // The default lets integer and real fields leave out their message.
    const char *expects = "a number"; // what the failure message says the field takes
};

using P = sorvan_params;

// A finite real number by leading-number parsing.
std::optional<float> finite_real(const std::string &v) {
    const std::optional<float> x = option_leading_float(v);
    // A parsed infinity or NaN is refused like text with no number, so the form fails with 400.
    return x && std::isfinite(*x) ? x : std::nullopt;
}

form_field integer(const char *name, int P::*field) {
    return {name, [field](P &p, const std::string &v) {
                const std::optional<int> n = option_leading_int(v);
                if (n) p.*field = *n;
                // The field is changed only when a value was found.
                return n.has_value();
            }};
}

// A whole number of at least 0: an offset, a duration or a length, which a negative value
// would turn into times before the input's start.
form_field count(const char *name, int P::*field) {
    return {name,
            [field](P &p, const std::string &v) {
                const std::optional<int> n = option_leading_int(v);
                // "-5" is refused, while "0" and "250" are stored.
                const bool ok              = n && *n >= 0;
                if (ok) p.*field = *n;
                return ok;
            },
            "a number of at least 0"};
}

// A real number of at least 0 truncated to an integer field (sizes and durations).
form_field truncated(const char *name, int P::*field) {
    return {name,
            [field](P &p, const std::string &v) {
                const std::optional<float> x = finite_real(v);
                // The upper bound keeps the cast within int: "1500.9" stores 1500, "-1" is
                // refused.
                const bool fits              = x && *x >= 0.0f && *x < 2147483520.0f;
                if (fits) p.*field = static_cast<int>(*x);
                return fits;
            },
            "a number of at least 0"};
}

form_field real(const char *name, float P::*field) {
    return {name, [field](P &p, const std::string &v) {
                const std::optional<float> x = finite_real(v);
                // Any finite value is accepted, negative ones included.
                if (x) p.*field = *x;
                return x.has_value();
            }};
}

form_field boolean(const char *name, bool P::*field) {
    // The comma expression stores the value and then yields true, so a boolean field never fails:
    // any text other than the four true spellings, such as "TRUE" or "on", sets false.
    return {name, [field](P &p, const std::string &v) { return (p.*field = server_form_bool(v)), true; }};
}

form_field text(const char *name, std::string P::*field) {
    // Any text is stored as it is, an empty one included.
    return {name, [field](P &p, const std::string &v) { return (p.*field = v), true; }};
}

// In the order they are read: "suppress_nst" after "suppress_non_speech".
const std::vector<form_field> &form_fields() {
    // The table is built once on the first call. Fields are read in this order, so when both
    // suppress fields are sent the value of "suppress_nst" is the one kept.
    static const std::vector<form_field> fields = {
        count("offset_t", &P::offset_t),
        count("offset_n", &P::offset_n),
        count("duration", &P::duration),
        integer("max_context", &P::max_context),
        count("max_len", &P::max_len),
        integer("best_of", &P::best_of),
        integer("beam_size", &P::beam_size),
        truncated("audio_ctx", &P::audio_ctx),
        real("word_thold", &P::word_thold),
        real("entropy_thold", &P::entropy_thold),
        real("logprob_thold", &P::logprob_thold),
        boolean("debug_mode", &P::debug_mode),
        boolean("translate", &P::translate),
        boolean("diarize", &P::diarize),
        boolean("tinydiarize", &P::tinydiarize),
        boolean("split_on_word", &P::split_on_word),
        boolean("no_timestamps", &P::no_timestamps),
        text("language", &P::language),
        boolean("detect_language", &P::detect_language),
        text("prompt", &P::prompt),
        text("response_format", &P::response_format),
        real("temperature", &P::temperature),
        real("temperature_inc", &P::temperature_inc),
        boolean("suppress_non_speech", &P::suppress_nst),
        boolean("suppress_nst", &P::suppress_nst),
        boolean("vad", &P::vad),
        real("vad_threshold", &P::vad_threshold),
        truncated("vad_min_speech_duration_ms", &P::vad_min_speech_duration_ms),
        truncated("vad_min_silence_duration_ms", &P::vad_min_silence_duration_ms),
        real("vad_max_speech_duration_s", &P::vad_max_speech_duration_s),
        count("vad_speech_pad_ms", &P::vad_speech_pad_ms),
        real("vad_samples_overlap", &P::vad_samples_overlap),
        boolean("no_language_probabilities", &P::no_language_probabilities),
    };
    return fields;
}

} // namespace

bool server_form_bool(const std::string &text) {
    // The match is exact and case-sensitive.
    return text == "true" || text == "1" || text == "yes" || text == "y";
}

std::optional<server_failure> server_apply_form(const httplib::Request &req, sorvan_params &params) {
    for (const form_field &field : form_fields()) {
        // A field that was not sent leaves its option at the start-up value.
        if (!req.has_file(field.name)) continue;
        const std::string value = req.get_file_value(field.name).content;
        // The first bad field ends the reading, but the fields before it have already changed
        // `params`; a non-number for best_of gives "'best_of' expects a number, got 'abc'".
        if (!field.apply(params, value)) {
            return server_failure{
                400, common_format("'%s' expects %s, got '%s'", field.name, field.expects, value.c_str()), field.name};
        }
    }
    return std::nullopt;
}

sorvan_full_params server_full_params(const sorvan_params &params, sorvan_print_user_data *print_data,
                                      tarn_abort_callback abort_callback, void *abort_data) {
    // Beam search is used only when beam_size is above 1, so the default of -1 runs greedy
    // sampling.
    sorvan_full_params w =
        common_full_params(params, params.beam_size > 1 ? SORVAN_SAMPLING_BEAM_SEARCH : SORVAN_SAMPLING_GREEDY);
    // A max_len of 0 becomes 60, so the form cannot lift the segment length limit: 0 gives 60 and
    // 30 stays 30.
    w.max_len          = params.max_len == 0 ? 60 : params.max_len;
    // Token timestamps are computed only for verbose_json and only when timestamps are not turned
    // off.
    w.token_timestamps = !params.no_timestamps && params.response_format == "verbose_json";
    w.no_context       = params.no_context;

    // Without these flags the callbacks stay as common_full_params left them.
    if (params.print_realtime) {
        w.new_segment_callback           = sorvan_print_segment_callback;
        w.new_segment_callback_user_data = print_data;
    }
    if (params.print_progress) {
        w.progress_callback           = sorvan_print_progress_callback;
        w.progress_callback_user_data = print_data;
    }
    // The abort hook is set whatever it is, so a null callback replaces any earlier one.
    w.abort_callback           = abort_callback;
    w.abort_callback_user_data = abort_data;
    return w;
}
