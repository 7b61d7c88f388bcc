// cli-output-json.cpp: the JSON result document, plain or with per-token data.
//
// The document is written member by member with one tab of indent per
// level. Strings escape double quotes, backslashes and control bytes (a
// token may hold a single newline or other control byte, which JSON does
// not allow raw); other bytes pass as they are.
#include "cli-output-formats.h"
#include "common-timestamp.h"

#include <cstdio>

namespace {

// Writes members at the current depth; `last` picks "\n" over ",\n".
class json_writer {
  public:
    // Only a reference to the stream is held, so the stream must outlive the writer.
    explicit json_writer(std::ostream &out) : out(out) {}

    // The document braces do not change depth; depth starts at 1, so top-level members get one
    // tab.
    void begin_document() { out << "{\n"; }
    void end_document() { out << "}\n"; }

    // An object member, or an array element when key is null.
    void begin_object(const char *key) { begin(key, "{\n"); }
    // The caller must pass last as true only for the final member of the enclosing level; a wrong
    // flag leaves a trailing comma or joins two members without one.
    void end_object(bool last) { end("}", last); }
    void begin_array(const char *key) { begin(key, "[\n"); }
    void end_array(bool last) { end("]", last); }

    void string_member(const char *key, const std::string &value, bool last) {
        member(key) << "\"" << escaped(value) << "\"" << separator(last);
    }
    // int64_t holds the millisecond offsets.
    void int_member(const char *key, int64_t value, bool last) { member(key) << value << separator(last); }
    void bool_member(const char *key, bool value, bool last) {
        member(key) << (value ? "true" : "false") << separator(last);
    }
    // The value is written with the stream's default formatting, six significant digits.
    void float_member(const char *key, float value, bool last) { member(key) << value << separator(last); }

  private:
    static std::string escaped(const std::string &text) {
        std::string result;
        for (char c : text) {
            if (c == '"' || c == '\\') {
                result += '\\';
                result += c;
            } else if ((unsigned char)c < 0x20) {
                result += control_escape(c);
            } else {
                result += c;
            }
        }
        return result;
    }
    static std::string control_escape(char c) {
        switch (c) {
            case '\n':
                return "\\n";
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
            default: {
                char code[8];
                snprintf(code, sizeof code, "\\u%04x", (unsigned char)c);
                return code;
            }
        }
    }
    static const char *separator(bool last) { return last ? "\n" : ",\n"; }

    std::ostream &indent() {
        for (int i = 0; i < depth; ++i) out << "\t";
        return out;
    }
    // Keys are written unescaped; every key in this file is a plain literal.
    std::ostream &member(const char *key) { return indent() << "\"" << key << "\": "; }
    // A null key writes only the indent, giving an unnamed array element.
    void begin(const char *key, const char *opening) {
        (key ? member(key) : indent()) << opening;
        ++depth;
    }
    // Depth drops before the indent, so a closing bracket lines up with the line that opened it.
    void end(const char *closing, bool last) {
        --depth;
        indent() << closing << separator(last);
    }

    std::ostream &out;
    int depth = 1;
};

// "timestamps" and "offsets" of a span; a text member always follows.
void write_time_pair(json_writer &json, int64_t t0, int64_t t1) {
    // Both objects end with last false because the caller always writes a member after them.
    json.begin_object("timestamps");
    json.string_member("from", to_timestamp(t0, true), false);
    json.string_member("to", to_timestamp(t1, true), true);
    json.end_object(false);
    json.begin_object("offsets");
    // Times arrive in hundredths of a second, so times ten gives milliseconds: 150 becomes 1500.
    json.int_member("from", t0 * 10, false);
    json.int_member("to", t1 * 10, true);
    json.end_object(false);
}

void write_model(json_writer &json, sorvan_context *ctx) {
    json.begin_object("model");
    json.string_member("type", sorvan_model_type_readable(ctx), false);
    json.bool_member("multilingual", sorvan_is_multilingual(ctx), false);
    json.int_member("vocab", sorvan_model_n_vocab(ctx), false);
    // The nested audio and text objects close with last false because more model members follow
    // them.
    json.begin_object("audio");
    json.int_member("ctx", sorvan_model_n_audio_ctx(ctx), false);
    json.int_member("state", sorvan_model_n_audio_state(ctx), false);
    json.int_member("head", sorvan_model_n_audio_head(ctx), false);
    json.int_member("layer", sorvan_model_n_audio_layer(ctx), true);
    json.end_object(false);
    json.begin_object("text");
    json.int_member("ctx", sorvan_model_n_text_ctx(ctx), false);
    json.int_member("state", sorvan_model_n_text_state(ctx), false);
    json.int_member("head", sorvan_model_n_text_head(ctx), false);
    json.int_member("layer", sorvan_model_n_text_layer(ctx), true);
    json.end_object(false);
    json.int_member("mels", sorvan_model_n_mels(ctx), false);
    json.int_member("ftype", sorvan_model_ftype(ctx), true);
    json.end_object(false);
}

void write_run(json_writer &json, const output_source &src) {
    json.begin_object("params");
    json.string_member("model", src.params->model, false);
    json.string_member("language", src.params->language, false);
    json.bool_member("translate", src.params->translate, true);
    json.end_object(false);
    json.begin_object("result");
    // The language id of the last run, mapped to its code, stands beside params.language, which
    // may be "auto".
    json.string_member("language", sorvan_lang_str(sorvan_full_lang_id(src.ctx)), true);
    json.end_object(false);
}

void write_token(json_writer &json, const output_source &src, int i, int j, bool last) {
    const sorvan_token_data token = sorvan_full_get_token_data(src.ctx, i, j);
    json.begin_object(nullptr);
    json.string_member("text", sorvan_full_get_token_text(src.ctx, i, j), false);
    // A token with a negative t0 or t1 gets no timestamps or offsets. Its text member was written
    // with last false because id still follows.
    if (token.t0 >= 0 && token.t1 >= 0) write_time_pair(json, token.t0, token.t1);
    json.int_member("id", token.id, false);
    json.float_member("p", token.p, false);
    // t_dtw is narrowed to float for float_member.
    json.float_member("t_dtw", (float)token.t_dtw, true);
    json.end_object(last);
}

void write_segment(json_writer &json, const output_source &src, int i, bool last) {
    const bool full    = src.params->output_json_full;
    const bool diarize = src.params->diarize;
    const bool tdrz    = src.params->tinydiarize;
    json.begin_object(nullptr);
    write_time_pair(json, sorvan_full_get_segment_t0(src.ctx, i), sorvan_full_get_segment_t1(src.ctx, i));
    // Text is the final member only when no tokens array, speaker or speaker_turn_next follows.
    // With --diarize alone, text gets a comma and speaker ends the object.
    json.string_member("text", sorvan_full_get_segment_text(src.ctx, i), !(full || diarize || tdrz));
    if (full) {
        json.begin_array("tokens");
        const int n_tokens = sorvan_full_n_tokens(src.ctx, i);
        for (int j = 0; j < n_tokens; ++j) write_token(json, src, i, j, j == n_tokens - 1);
        json.end_array(!(diarize || tdrz));
    }
    // sorvan_params_check rejects --diarize together with --tinydiarize, so at most one of these
    // two members is written and each may pass last as true.
    if (diarize) json.string_member("speaker", output_speaker(src, i, true), true);
    if (tdrz) json.bool_member("speaker_turn_next", sorvan_full_get_segment_speaker_turn_next(src.ctx, i), true);
    json.end_object(last);
}

} // namespace

void cli_output_json(std::ostream &out, const output_source &src) {
    json_writer json(out);
    json.begin_document();
    json.string_member("systeminfo", sorvan_print_system_info(), false);
    write_model(json, src.ctx);
    write_run(json, src);
    json.begin_array("transcription");
    const int n_segments = sorvan_full_n_segments(src.ctx);
    // Only the final segment passes last as true; with no segments the array stays empty.
    for (int i = 0; i < n_segments; ++i) write_segment(json, src, i, i == n_segments - 1);
    // The transcription array is the final top-level member, so it closes with last as true.
    json.end_array(true);
    json.end_document();
}
