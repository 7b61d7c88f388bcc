// cli-output-test.cpp: the result files of sorvan-cli, byte for byte, from hand-made segments on a
// small random model: every format, speaker labels from stereo buffers, the order of the writers,
// standard output taking one format only, and files that cannot be created.
#include "cli-output.h"
#include "sorvan-impl.h"
#include "sorvan/short-window-model.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Vocabulary ids 0-6 (4-6 hostile to shells and filters); every later id up to the vocabulary size is an extra or
// special token.
const std::vector<std::string> k_words = {" Hello",          " world",         " \"It's\"",          " a\\path",
                                          " $(touch PWNED)", " `touch PWNED`", " a:b,c;d[e]%{pts}\\"};

// The 51864 passed here is the "vocab" value json_head expects. release() takes the context out of
// the returned holder, and TearDownTestSuite frees it with sorvan_free.
sorvan_context *load_model() {
    return load_short_window_model(1, true, 51864, k_words).release(); // English only
}

// Value-initialising with {} zeroes every other field of sorvan_token_data, so tokens differ only
// in these five. A time of -1 marks a token without timing: the full JSON then leaves out its
// timestamps, and the karaoke filter gives it between(t,-0.01,-0.01). Times count centiseconds, so
// t1 = 80 becomes 800 ms, or 0.8 s.
sorvan_token_data token(sorvan_token id, float p, int64_t t0, int64_t t1, int64_t t_dtw) {
    sorvan_token_data t = {};
    t.id                = id;
    t.p                 = p;
    t.t0                = t0;
    t.t1                = t1;
    t.t_dtw             = t_dtw;
    return t;
}

// Binary mode keeps the comparison byte for byte with no newline translation. A file that cannot
// be opened yields an empty string, which run_script relies on when ffmpeg never wrote its args
// file.
std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The input is 63 s long; the second segment starts at 61.5 s.
constexpr size_t k_samples = 63 * 16000;

// One model serves the whole suite, but each test gets a fresh directory and the two segments
// again, because several tests resize or replace ctx->state->segments.
class CliOutput : public ::testing::Test {
  protected:
    // The empty callback silences logging while the model loads, and passing nullptr afterwards
    // returns logging to its default.
    static void SetUpTestSuite() {
        sorvan_log_set([](tarn_log_level, const char *, void *) {}, nullptr);
        ctx = load_model();
        sorvan_log_set(nullptr, nullptr);
    }
    static void TearDownTestSuite() { sorvan_free(ctx); }

    // A fatal ASSERT in SetUp makes gtest skip the test body, so no test runs on a null context.
    void SetUp() override {
        ASSERT_NE(ctx, nullptr);
        // The process id in the name keeps concurrent test processes from sharing or removing each
        // other's directory.
        dir = ::testing::TempDir() + "sorvan-cli-output-" + std::to_string(getpid());
        std::filesystem::create_directories(dir);
        base = dir + "/talk.wav";
        font = dir + "/mono.ttf";
        // Only the font file's existence matters here: KaraokeScriptStaysEmptyWithoutItsFont shows
        // that a missing path leaves the script empty.
        std::ofstream(font) << "font";

        const sorvan_token beg = sorvan_token_beg(ctx);
        sorvan_segment first;
        // Segment times are centiseconds, so 0 to 150 becomes 0.000 to 1.500 s in every format.
        first.t0     = 0;
        first.t1     = 150;
        first.text   = " Hello world";
        // The leading timestamp token has no times. It still appears as [_BEG_] in the score file
        // and the full JSON. 0.123456789 is printed as 0.123457, six significant digits.
        first.tokens = {token(beg, 0.5f, -1, -1, -1), token(0, 0.9f, 0, 80, -1), token(1, 0.123456789f, 80, 150, 120)};
        sorvan_segment second;
        // 6150 and 6234 centiseconds are 61.5 s and 62.34 s, shown as 00:01:01.500 and
        // 00:01:02.340, or 61500 and 62340 ms.
        second.t0                = 6150;
        second.t1                = 6234;
        second.text              = " \"It's\" a\\path";
        // Token 3 has no times, which gives it no offsets in the full JSON and a negative enable
        // window in the karaoke filter.
        second.tokens            = {token(2, 0.5f, 6150, 6200, 6180), token(3, 0.25f, -1, -1, -1)};
        // This flag only shows in output when tinydiarize is set, as "speaker_turn_next": true on
        // the second segment.
        second.speaker_turn_next = true;
        ctx->state->segments     = {first, second};
    }

    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs the writers on `base`; returns what they printed on standard error.
    std::string write(const sorvan_params &params, const std::string &out_base,
                      const std::vector<std::vector<float>> &pcmf32s = {}) {
        ::testing::internal::CaptureStderr();
        // "talk.wav" is the name the karaoke script passes to ffmpeg -i and uses to build
        // talk.wav.mp4. out_base alone decides where the files go, and "-" sends output to
        // standard output. k_samples gives the 63 s length.
        cli_write_results(ctx, params, "talk.wav", out_base, k_samples, pcmf32s);
        return ::testing::internal::GetCapturedStderr();
    }

    // Stereo buffers where the right channel is louder during the first segment and the left one after.
    static std::vector<std::vector<float>> stereo() {
        // Channel 0 stays at 0.1 throughout. Channel 1 is 0.5 for the first 150 * 160 = 24000
        // samples, which is 1.5 s at 160 samples per centisecond, and 0.01 after that. The
        // expectations therefore give speaker 1 to the first segment and speaker 0 to the second.
        std::vector<std::vector<float>> pcmf32s(2, std::vector<float>(k_samples, 0.1f));
        for (size_t i = 0; i < k_samples; ++i) pcmf32s[1][i] = i < 150 * 160 ? 0.5f : 0.01f;
        return pcmf32s;
    }

    // The model is static because loading it once per suite is enough; SetUp only resets its
    // segments.
    static sorvan_context *ctx;
    std::string dir, base, font;
};

sorvan_context *CliOutput::ctx = nullptr;

// options sets flags on default-constructed params, stereo chooses whether the writers receive
// channel buffers, extension is appended to base, and expected is the exact file content.
struct format_case {
    const char *name;
    std::function<void(sorvan_params &)> options;
    bool stereo;
    const char *extension;
    std::string expected;
};

// k_vtt is shared with WritersRunInTheirOrder, which checks that running every writer still yields
// the same WebVTT file.
const std::string k_vtt =
    "WEBVTT\n\n"
    "00:00:00.000 --> 00:00:01.500\n Hello world\n\n"
    "00:01:01.500 --> 00:01:02.340\n \"It's\" a\\path\n\n";

TEST_F(CliOutput, LineFormats) {
    const format_case cases[] = {
        {"text", [](sorvan_params &p) { p.output_txt = true; }, false, ".txt", " Hello world\n \"It's\" a\\path\n"},
        {"text with speakers", [](sorvan_params &p) { p.output_txt = p.diarize = true; }, true, ".txt",
         "(speaker 1) Hello world\n(speaker 0) \"It's\" a\\path\n"},
        {"diarize without channel buffers gives no labels", [](sorvan_params &p) { p.output_txt = p.diarize = true; },
         false, ".txt", " Hello world\n \"It's\" a\\path\n"},
        {"WebVTT", [](sorvan_params &p) { p.output_vtt = true; }, false, ".vtt", k_vtt},
        {"WebVTT voice tags", [](sorvan_params &p) { p.output_vtt = p.diarize = true; }, true, ".vtt",
         "WEBVTT\n\n"
         "00:00:00.000 --> 00:00:01.500\n<v Speaker1> Hello world\n\n"
         "00:01:01.500 --> 00:01:02.340\n<v Speaker0> \"It's\" a\\path\n\n"},
        {"SubRip", [](sorvan_params &p) { p.output_srt = true; }, false, ".srt",
         "1\n00:00:00,000 --> 00:00:01,500\n Hello world\n\n"
         "2\n00:01:01,500 --> 00:01:02,340\n \"It's\" a\\path\n\n"},
        {"SubRip numbered from the index offset",
         [](sorvan_params &p) {
             p.output_srt = p.diarize = true;
             // With offset_n = 10, captions are numbered from offset_n + 1, so the first is 11 and
             // the second 12.
             p.offset_n               = 10;
         },
         true, ".srt",
         "11\n00:00:00,000 --> 00:00:01,500\n(speaker 1) Hello world\n\n"
         "12\n00:01:01,500 --> 00:01:02,340\n(speaker 0) \"It's\" a\\path\n\n"},
        {"CSV doubles quotes", [](sorvan_params &p) { p.output_csv = true; }, false, ".csv",
         "start,end,text\n0,1500,\" Hello world\"\n61500,62340,\" \"\"It's\"\" a\\path\"\n"},
        {"CSV with speakers", [](sorvan_params &p) { p.output_csv = p.diarize = true; }, true, ".csv",
         "start,end,speaker,text\n0,1500,1,\" Hello world\"\n61500,62340,0,\" \"\"It's\"\" a\\path\"\n"},
        {"LRC", [](sorvan_params &p) { p.output_lrc = true; }, false, ".lrc",
         "[by:sorvan]\n[00:00.00] Hello world\n[01:01.50] \"It's\" a\\path\n"},
        {"LRC with speakers", [](sorvan_params &p) { p.output_lrc = p.diarize = true; }, true, ".lrc",
         "[by:sorvan]\n[00:00.00](speaker 1) Hello world\n[01:01.50](speaker 0) \"It's\" a\\path\n"},
        {"scores of every token, special ones too", [](sorvan_params &p) { p.log_score = true; }, false, ".score.txt",
         "[_BEG_]\t0.5\n Hello\t0.9\n world\t0.123457\n \"It's\"\t0.5\n a\\path\t0.25\n"},
    };
    // The file is removed after each case. Otherwise a case whose writer failed would read the
    // file left by an earlier case with the same extension.
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.name);
        sorvan_params params;
        c.options(params);
        const std::string err  = write(params, base, c.stereo ? stereo() : std::vector<std::vector<float>>{});
        const std::string path = base + c.extension;
        EXPECT_EQ(read_file(path), c.expected);
        // find rather than equality, since only this line of stderr is checked here.
        EXPECT_NE(err.find("saving output to '" + path + "'\n"), std::string::npos) << err;
        std::filesystem::remove(path);
    }
}

// The document up to the transcription array, for the test model and default options.
std::string json_head(const std::string &language) {
    // systeminfo comes from sorvan_print_system_info at run time, so the head matches any build.
    // The requested language is echoed under "params", while "result" always reads "en" for this
    // English-only model, even when "auto" was asked for.
    return std::string("{\n") + "\t\"systeminfo\": \"" + sorvan_print_system_info() + "\",\n" +
           "\t\"model\": {\n"
           "\t\t\"type\": \"unknown\",\n"
           "\t\t\"multilingual\": false,\n"
           "\t\t\"vocab\": 51864,\n"
           "\t\t\"audio\": {\n"
           "\t\t\t\"ctx\": 64,\n"
           "\t\t\t\"state\": 64,\n"
           "\t\t\t\"head\": 2,\n"
           "\t\t\t\"layer\": 1\n"
           "\t\t},\n"
           "\t\t\"text\": {\n"
           "\t\t\t\"ctx\": 32,\n"
           "\t\t\t\"state\": 64,\n"
           "\t\t\t\"head\": 2,\n"
           "\t\t\t\"layer\": 1\n"
           "\t\t},\n"
           "\t\t\"mels\": 80,\n"
           "\t\t\"ftype\": 1\n"
           "\t},\n"
           "\t\"params\": {\n"
           "\t\t\"model\": \"models/tarn-base.en.bin\",\n"
           "\t\t\"language\": \"" +
           language +
           "\",\n"
           "\t\t\"translate\": false\n"
           "\t},\n"
           "\t\"result\": {\n"
           "\t\t\"language\": \"en\"\n"
           "\t},\n"
           "\t\"transcription\": [\n";
}

// Offsets are the centisecond times times ten: 150 becomes 1500 ms.
const std::string k_json_first_times =
    "\t\t\t\"timestamps\": {\n"
    "\t\t\t\t\"from\": \"00:00:00,000\",\n"
    "\t\t\t\t\"to\": \"00:00:01,500\"\n"
    "\t\t\t},\n"
    "\t\t\t\"offsets\": {\n"
    "\t\t\t\t\"from\": 0,\n"
    "\t\t\t\t\"to\": 1500\n"
    "\t\t\t},\n";
// 6150 and 6234 centiseconds become 61500 and 62340 ms.
const std::string k_json_second_times =
    "\t\t\t\"timestamps\": {\n"
    "\t\t\t\t\"from\": \"00:01:01,500\",\n"
    "\t\t\t\t\"to\": \"00:01:02,340\"\n"
    "\t\t\t},\n"
    "\t\t\t\"offsets\": {\n"
    "\t\t\t\t\"from\": 61500,\n"
    "\t\t\t\t\"to\": 62340\n"
    "\t\t\t},\n";
const std::string k_json_tail = "\t]\n}\n";

// Without speaker options the text is each segment's last member, so it carries no trailing comma.
// The quotes and backslash of the second text are escaped.
TEST_F(CliOutput, JsonEndsEachSegmentWithItsText) {
    sorvan_params params;
    params.output_json = true;
    params.language    = "auto";
    write(params, base);
    const std::string expected = json_head("auto") + "\t\t{\n" + k_json_first_times +
                                 "\t\t\t\"text\": \" Hello world\"\n"
                                 "\t\t},\n"
                                 "\t\t{\n" +
                                 k_json_second_times +
                                 "\t\t\t\"text\": \" \\\"It's\\\" a\\\\path\"\n"
                                 "\t\t}\n" +
                                 k_json_tail;
    EXPECT_EQ(read_file(base + ".json"), expected);
}

// A newline or another control byte in a text must not break the document.
TEST_F(CliOutput, JsonEscapesControlBytes) {
    // Only the first segment is kept, so the JSON holds one object.
    ctx->state->segments.resize(1);
    ctx->state->segments[0].text =
        "a\nb\tc\x01"
        "d\re";
    sorvan_params params;
    params.output_json = true;
    write(params, base);
    const std::string json = read_file(base + ".json");
    EXPECT_NE(json.find("\"text\": \"a\\nb\\tc\\u0001d\\re\"\n"), std::string::npos) << json;
}

// Each case adds one member after text, which then takes a comma. The speaker id is a quoted
// string taken from the stereo buffers; speaker_turn_next is the segment flag, false and then
// true.
TEST_F(CliOutput, JsonSpeakerMembers) {
    struct speaker_case {
        const char *name;
        bool diarize, tinydiarize;
        std::string first_last, second_last;
    };
    const speaker_case cases[] = {
        {"stereo speaker ids", true, false, "\"speaker\": \"1\"", "\"speaker\": \"0\""},
        {"speaker turns", false, true, "\"speaker_turn_next\": false", "\"speaker_turn_next\": true"},
    };
    for (const speaker_case &c : cases) {
        SCOPED_TRACE(c.name);
        sorvan_params params;
        params.output_json = true;
        params.diarize     = c.diarize;
        params.tinydiarize = c.tinydiarize;
        // Channel buffers are passed only when diarize is set.
        write(params, base, c.diarize ? stereo() : std::vector<std::vector<float>>{});
        const std::string expected = json_head("en") + "\t\t{\n" + k_json_first_times +
                                     "\t\t\t\"text\": \" Hello world\",\n"
                                     "\t\t\t" +
                                     c.first_last +
                                     "\n"
                                     "\t\t},\n"
                                     "\t\t{\n" +
                                     k_json_second_times +
                                     "\t\t\t\"text\": \" \\\"It's\\\" a\\\\path\",\n"
                                     "\t\t\t" +
                                     c.second_last +
                                     "\n"
                                     "\t\t}\n" +
                                     k_json_tail;
        EXPECT_EQ(read_file(base + ".json"), expected);
    }
}

// One token object of the full document; `times` is its time pair or empty.
std::string json_token(const std::string &text, const std::string &times, int id, const std::string &p,
                       const std::string &t_dtw, bool last) {
    // last decides between the closing newline and a comma. An empty times string leaves the
    // object with text, id, p and t_dtw only.
    return "\t\t\t\t{\n\t\t\t\t\t\"text\": \"" + text + "\",\n" + times + "\t\t\t\t\t\"id\": " + std::to_string(id) +
           ",\n\t\t\t\t\t\"p\": " + p + ",\n\t\t\t\t\t\"t_dtw\": " + t_dtw + "\n\t\t\t\t}" + (last ? "\n" : ",\n");
}

std::string json_token_times(const std::string &from, const std::string &to, int from_ms, int to_ms) {
    return "\t\t\t\t\t\"timestamps\": {\n"
           "\t\t\t\t\t\t\"from\": \"" +
           from + "\",\n\t\t\t\t\t\t\"to\": \"" + to +
           "\"\n"
           "\t\t\t\t\t},\n"
           "\t\t\t\t\t\"offsets\": {\n"
           "\t\t\t\t\t\t\"from\": " +
           std::to_string(from_ms) + ",\n\t\t\t\t\t\t\"to\": " + std::to_string(to_ms) +
           "\n"
           "\t\t\t\t\t},\n";
}

// Token offsets are converted from centiseconds (80 becomes 800 ms), while t_dtw is printed raw,
// as 120 and 6180. With tinydiarize the tokens array takes a comma and speaker_turn_next follows
// it.
TEST_F(CliOutput, FullJsonListsTokens) {
    for (const bool tinydiarize : {false, true}) {
        SCOPED_TRACE(tinydiarize ? "with speaker turns" : "tokens last");
        sorvan_params params;
        params.output_json_full = true; // enough without the plain JSON flag
        params.tinydiarize      = tinydiarize;
        write(params, base);
        const std::string beg       = "[_BEG_]";
        // The array's closing bracket needs a comma only when another member follows it.
        const std::string array_end = tinydiarize ? "\t\t\t],\n" : "\t\t\t]\n";
        const std::string expected =
            json_head("en") + "\t\t{\n" + k_json_first_times + "\t\t\t\"text\": \" Hello world\",\n" +
            "\t\t\t\"tokens\": [\n" + json_token(beg, "", sorvan_token_beg(ctx), "0.5", "-1", false) +
            json_token(" Hello", json_token_times("00:00:00,000", "00:00:00,800", 0, 800), 0, "0.9", "-1", false) +
            json_token(" world", json_token_times("00:00:00,800", "00:00:01,500", 800, 1500), 1, "0.123457", "120",
                       true) +
            array_end + (tinydiarize ? "\t\t\t\"speaker_turn_next\": false\n" : "") + "\t\t},\n" + "\t\t{\n" +
            k_json_second_times + "\t\t\t\"text\": \" \\\"It's\\\" a\\\\path\",\n" + "\t\t\t\"tokens\": [\n" +
            json_token(" \\\"It's\\\"", json_token_times("00:01:01,500", "00:01:02,000", 61500, 62000), 2, "0.5",
                       "6180", false) +
            json_token(" a\\\\path", "", 3, "0.25", "-1", true) + array_end +
            (tinydiarize ? "\t\t\t\"speaker_turn_next\": true\n" : "") + "\t\t}\n" + k_json_tail;
        EXPECT_EQ(read_file(base + ".json"), expected);
    }
}

// With no segments the transcription array is empty, so the head is followed directly by the
// closing tail.
TEST_F(CliOutput, JsonOfAnEmptyResult) {
    ctx->state->segments.clear();
    sorvan_params params;
    params.output_json = true;
    write(params, base);
    EXPECT_EQ(read_file(base + ".json"), json_head("en") + k_json_tail);
}

// The filter ffmpeg receives for the test segments, with FONT standing for the font path: per
// segment an empty caption at its start and its whole text, then per text token (the timestamp
// token is left out) the token shown alone with a bar, and its underline. Caption texts escape
// ':' and '\' for ffmpeg's option parser, and show apostrophes as U+2019.
const std::string k_filter =
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=gray:x=(w-text_w)/2:y=h/2:expansion=none:text='':"
    "enable='between(t,0,0)',"
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=gray:x=(w-text_w)/2:y=h/2:expansion=none:text='>  Hello world':"
    "enable='between(t,0,1.5)',"
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2:expansion=none:"
    "text='>  Hello|\\ \\ \\ \\ \\ \\ ':enable='between(t,0,0.8)',"
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2+16:expansion=none:"
    "text='\\ \\ ______\\ \\ \\ \\ \\ \\ ':enable='between(t,0,0.8)',"
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2:expansion=none:"
    "text='> \\ \\ \\ \\ \\ \\  world|':enable='between(t,0.8,1.5)',"
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2+16:expansion=none:"
    "text='\\ \\ \\ \\ \\ \\ \\ \\ ______':enable='between(t,0.8,1.5)',"
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=gray:x=(w-text_w)/2:y=h/2:expansion=none:text='':"
    "enable='between(t,61.5,61.5)',"
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=gray:x=(w-text_w)/2:y=h/2:expansion=none:"
    "text='>  \"It\xE2\x80\x99s\" a\\\\path':enable='between(t,61.5,62.34)',"
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2:expansion=none:"
    "text='>  \"It\xE2\x80\x99s\"|\\ \\ \\ \\ \\ \\ \\ ':enable='between(t,61.5,62)',"
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2+16:expansion=none:"
    "text='\\ \\ _______\\ \\ \\ \\ \\ \\ \\ ':enable='between(t,61.5,62)',"
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2:expansion=none:"
    "text='> \\ \\ \\ \\ \\ \\ \\  a\\\\path|':enable='between(t,-0.01,-0.01)',"
    "drawtext=fontfile='FONT':fontsize=24:fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2+16:expansion=none:"
    "text='\\ \\ \\ \\ \\ \\ \\ \\ \\ _______':enable='between(t,-0.01,-0.01)'";

// The search resumes after the inserted text, so a replacement that itself contains `from` cannot
// loop forever.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// What running a karaoke script does: the arguments ffmpeg receives (a stand-in on PATH records
// them) and what the script prints. Runs in `dir`, so anything a script creates lands there.
struct script_run {
    // -1 stays in place only if std::system could not be called.
    int status = -1;
    std::vector<std::string> ffmpeg_args;
    std::string printed;
};

script_run run_script(const std::string &dir, const std::string &script) {
    std::filesystem::create_directory(dir + "/bin");
    // The ffmpeg script writes each argument followed by a NUL byte. Since an argument cannot
    // contain NUL, splitting on it recovers arguments that hold quotes, spaces or newlines
    // exactly.
    std::ofstream(dir + "/bin/ffmpeg")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ARGS_FILE\"\n";
    // owner_all makes the script executable, so PATH lookup can run it.
    std::filesystem::permissions(dir + "/bin/ffmpeg", std::filesystem::perms::owner_all);
    // Putting dir/bin first on PATH makes `ffmpeg` resolve to the recording script. stdout and
    // stderr both go to dir/printed.
    const std::string command = "cd '" + dir + "' && PATH='" + dir + "/bin':\"$PATH\" ARGS_FILE='" + dir +
                                "/args' bash '" + script + "' > '" + dir + "/printed' 2>&1";
    script_run r;
    // 0 means the shell and the script exited normally with status 0.
    r.status               = std::system(command.c_str());
    r.printed              = read_file(dir + "/printed");
    const std::string args = read_file(dir + "/args");
    // Every recorded argument ends with a NUL, so no trailing piece is dropped. An empty or absent
    // args file gives no arguments.
    for (size_t at = 0, end; (end = args.find('\0', at)) != std::string::npos; at = end + 1) {
        r.ffmpeg_args.push_back(args.substr(at, end - at));
    }
    return r;
}

// The writer prints exactly two lines: the save notice and the hint to source the script.
TEST_F(CliOutput, KaraokeScript) {
    sorvan_params params;
    params.output_words    = true;
    params.font_path       = font;
    const std::string err  = write(params, base);
    const std::string path = base + ".wts";
    EXPECT_EQ(err, "output_wts: saving output to '" + path + "'\n# output_wts: run 'source " + path +
                       "' to generate karaoke video\n");
    const std::string script = read_file(path);
    // rfind with position 0 is a starts-with test, so the check passes only if the script opens
    // with the shebang and the ffmpeg call.
    EXPECT_EQ(script.rfind("#!/bin/bash\n\nffmpeg -i 'talk.wav' ", 0), 0u) << script;

    const script_run r = run_script(dir, path);
    EXPECT_EQ(r.status, 0) << r.printed;
    // The filter sits at index 7 of the 14 arguments, after a black 1200x120 colour source. Every
    // FONT in k_filter is replaced by the real font path.
    const std::vector<std::string> expected = {"-i",       "talk.wav",
                                               "-f",       "lavfi",
                                               "-i",       "color=size=1200x120:duration=63.0625:rate=25:color=black",
                                               "-vf",      replace_all(k_filter, "FONT", font),
                                               "-c:v",     "libx264",
                                               "-pix_fmt", "yuv420p",
                                               "-y",       "talk.wav.mp4"};
    EXPECT_EQ(r.ffmpeg_args, expected);
    EXPECT_EQ(r.printed, "Your video has been saved to talk.wav.mp4\n  ffplay talk.wav.mp4\n");
}

// With speakers, the labels precede the caption text, and underline rows are padded by the label's
// width.
TEST_F(CliOutput, KaraokeScriptWithSpeakers) {
    sorvan_params params;
    params.output_words = params.diarize = true;
    params.font_path                     = font;
    write(params, base, stereo());
    const script_run r = run_script(dir, base + ".wts");
    // Asserting the count first makes the index 7 used below valid.
    ASSERT_EQ(r.ffmpeg_args.size(), 14u) << r.printed;
    const std::string &filter     = r.ffmpeg_args[7];
    // 11 escaped spaces: the length of "(speaker 1)", so the underline stays under the word after
    // the label.
    const std::string label_blank = "\\ \\ \\ \\ \\ \\ \\ \\ \\ \\ \\ ";
    for (const std::string &part : {
             std::string("text='(speaker 1)>  Hello world'"),
             std::string("text='(speaker 1)> \\ \\ \\ \\ \\ \\  world|'"),
             "text='" + label_blank + "\\ \\ ______\\ \\ \\ \\ \\ \\ '",
             std::string("text='(speaker 0)>  \"It\xE2\x80\x99s\" a\\\\path'"),
         }) {
        EXPECT_NE(filter.find(part), std::string::npos) << part << "\n" << filter;
    }
}

// Transcript texts and the font path reach ffmpeg as data: nothing in them runs in the shell, and
// none ends its quoted filter value early.
TEST_F(CliOutput, KaraokeScriptTakesHostileTextsAsData) {
    // Unlike SetUp, this timestamp token has times 0 and 0 rather than -1.
    const sorvan_token beg = sorvan_token_beg(ctx);
    sorvan_segment segment;
    segment.t0                 = 0;
    segment.t1                 = 100;
    segment.text               = k_words[4] + k_words[5] + k_words[6];
    segment.tokens             = {token(beg, 0.5f, 0, 0, -1), token(4, 0.9f, 0, 30, -1), token(5, 0.9f, 30, 60, -1),
                                  token(6, 0.9f, 60, 100, -1)};
    ctx->state->segments       = {segment};
    // The font name holds a single quote, a command substitution and a colon, which the shell and
    // ffmpeg's option parser both treat specially.
    const std::string odd_font = dir + "/it's a $(font):x.ttf";
    std::ofstream(odd_font) << "font";

    sorvan_params params;
    params.output_words = true;
    params.font_path    = odd_font;
    write(params, base);
    const script_run r = run_script(dir, base + ".wts");
    EXPECT_EQ(r.status, 0) << r.printed;
    // The script runs inside dir, so a file created by shell substitution would appear here.
    EXPECT_FALSE(std::filesystem::exists(dir + "/PWNED"));
    ASSERT_EQ(r.ffmpeg_args.size(), 14u);
    const std::string &filter = r.ffmpeg_args[7];
    // The quote is closed, escaped and reopened for the shell, with each backslash doubled for the
    // filter. The colon is escaped so it does not end the option.
    EXPECT_NE(filter.find("fontfile='" + dir + "/it'\\\\\\''s a $(font)\\:x.ttf'"), std::string::npos) << filter;
    // $(...), backticks, ';', brackets and %{pts} stay literal because drawtext runs with
    // expansion=none. Only ':' is escaped and the trailing '\' doubled.
    EXPECT_NE(filter.find("text='>  $(touch PWNED) `touch PWNED` a\\:b,c;d[e]%{pts}\\\\'"), std::string::npos)
        << filter;
}

// The script file is still created, but left empty, and the message points to the -fp option.
TEST_F(CliOutput, KaraokeScriptStaysEmptyWithoutItsFont) {
    sorvan_params params;
    params.output_words    = true;
    params.font_path       = dir + "/missing.ttf";
    const std::string err  = write(params, base);
    const std::string path = base + ".wts";
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(err, "output_wts: saving output to '" + path + "'\noutput_wts: font not found at '" + dir +
                       "/missing.ttf', please specify a monospace font with -fp\n");
}

// Writers report in a fixed order regardless of which flags are set: txt, vtt, srt, wts, csv,
// json, lrc, then score.
TEST_F(CliOutput, WritersRunInTheirOrder) {
    sorvan_params params;
    params.output_txt = params.output_vtt = params.output_srt = params.output_words = true;
    params.output_csv = params.output_json = params.output_lrc = params.log_score = true;
    params.font_path                                                              = font;
    const std::string err                                                         = write(params, base);
    std::string expected;
    for (const char *format : {"txt", "vtt", "srt", "wts", "csv", "json", "lrc", "score"}) {
        // The score writer is the one whose extension differs from its name: .score.txt.
        const std::string extension = std::string(".") + (std::string(format) == "score" ? "score.txt" : format);
        expected += std::string("output_") + format + ": saving output to '" + base + extension + "'\n";
        if (std::string(format) == "wts") {
            expected += "# output_wts: run 'source " + base + ".wts' to generate karaoke video\n";
        }
        EXPECT_TRUE(std::filesystem::exists(base + extension)) << extension;
    }
    EXPECT_EQ(err, expected);
    EXPECT_EQ(read_file(base + ".vtt"), k_vtt);
}

// The base "-" selects standard output. Only the first enabled format in writer order, text before
// SubRip here, is printed there.
TEST_F(CliOutput, StandardOutputTakesTheFirstFormatOnly) {
    sorvan_params params;
    params.output_txt = params.output_srt = true;
    ::testing::internal::CaptureStdout();
    printf("live\n"); // what the program printed before must stay
    const std::string err = write(params, "-");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "live\n Hello world\n \"It's\" a\\path\n");
    EXPECT_EQ(err, "warning: Not appending multiple file formats to stdout\n");
    // The skipped format must not fall back to a file named after "-".
    EXPECT_FALSE(std::filesystem::exists("-.srt"));
}

// With no output flags set, neither standard output nor a file base produces any output or
// messages.
TEST_F(CliOutput, NoFormatWritesNothing) {
    sorvan_params params;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(write(params, "-"), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(write(params, base), "");
}

TEST_F(CliOutput, FormatThatCannotBeCreatedIsSkipped) {
    sorvan_params params;
    params.output_txt = params.output_srt = true;
    // A directory at the text file's path makes opening it fail. That writer is skipped without a
    // saving line, while the SubRip writer still runs.
    std::filesystem::create_directory(base + ".txt"); // a folder where the text file would go
    const std::string err = write(params, base);
    EXPECT_EQ(err,
              "open: failed to open '" + base + ".txt' for writing\noutput_srt: saving output to '" + base + ".srt'\n");
    EXPECT_EQ(read_file(base + ".srt").substr(0, 2), "1\n");
}

} // namespace
