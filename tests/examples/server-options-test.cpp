// server-options-test.cpp: sorvan-server argument parsing, start-up checks and the usage screen.
#include "server-options.h"
#include "server-params.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Parsing reads SORVAN_ARG_DEVICE; keep it out of every case that does not set it.
class ServerOptions : public ::testing::Test {
  protected:
    // Clearing the variable both before and after each case means that a value set in the runner's
    // environment, or one left by DeviceFromTheEnvironment, can never change params.device in
    // another case.
    void SetUp() override { unsetenv("SORVAN_ARG_DEVICE"); }
    void TearDown() override { unsetenv("SORVAN_ARG_DEVICE"); }
};

// One row of ParseTable. The arguments follow an implicit program name, and the row gives the
// expected return of server_params_parse, a prefix of the diagnostics and an optional check of the
// two parameter structures.
struct parse_case {
    const char *name;
    std::vector<std::string> args; // after the program name
    // A set value is the exit status the program would end with. In the rows below, help and an
    // unknown argument give 0, and a missing, malformed or too-small value gives 1.
    std::optional<int> status;     // nothing: the server goes on
    std::string message;           // expected start of the diagnostics ("" = none at all)
    // This is null in rows that only test status and message. ParseTable calls it only when it is
    // set.
    std::function<void(const sorvan_params &, const server_params &)> check;
};

using P = const sorvan_params &;
using S = const server_params &;

// The rows cover defaults, every value kind (integer, real, text, flag) and each failure path. A
// failing row gives only the leading part of its diagnostics, because help and unknown-argument
// rows go on with the whole usage screen.
std::vector<parse_case> parse_cases() {
    return {
        {"no arguments keep the defaults",
         {},
         std::nullopt,
         "",
         [](P p, S s) {
             // The defaults come from server_sorvan_params_default and from server_params' own
             // member initialisers, since ParseTable constructs sparams with no arguments.
             EXPECT_EQ(p.processors, 1);
             EXPECT_EQ(p.best_of, 2);
             EXPECT_EQ(p.beam_size, -1);
             EXPECT_EQ(p.max_context, -1);
             EXPECT_EQ(p.language, "en");
             EXPECT_EQ(p.model, "models/tarn-base.en.bin");
             EXPECT_EQ(p.response_format, "json");
             EXPECT_TRUE(p.no_context);
             EXPECT_TRUE(p.use_gpu);
             EXPECT_TRUE(p.flash_attn);
             EXPECT_FALSE(p.vad);
             // An exact comparison works here because the default is assigned as FLT_MAX, not
             // computed.
             EXPECT_EQ(p.vad_max_speech_duration_s, FLT_MAX);
             EXPECT_EQ(s.hostname, "127.0.0.1");
             EXPECT_EQ(s.port, 8080);
             EXPECT_EQ(s.public_path, "examples/server/public");
             // The empty request path is the default, so the inference route is served at plain
             // /inference.
             EXPECT_EQ(s.request_path, "");
             EXPECT_EQ(s.inference_path, "/inference");
             EXPECT_EQ(s.tmp_dir, ".");
             EXPECT_EQ(s.read_timeout, 15);
             EXPECT_EQ(s.write_timeout, 60);
             EXPECT_EQ(s.queue_size, 4);
             EXPECT_EQ(s.max_upload_mb, 700);
             EXPECT_EQ(s.convert_timeout, 300);
             EXPECT_FALSE(s.ffmpeg_converter);
         }},
        {"integers by short and long forms, leading-number parsing",
         {"-t", "3", "--processors", "2", "-ot", "1500ms", "-bo", "7", "-bs", "4", "-mc", "0", "-vspd", "90"},
         std::nullopt,
         "",
         [](P p, S) {
             EXPECT_EQ(p.threads, 3);
             EXPECT_EQ(p.processors, 2);
             // "1500ms" yields 1500: only the leading number is read, and the trailing unit text
             // is ignored without an error.
             EXPECT_EQ(p.offset_t, 1500);
             EXPECT_EQ(p.best_of, 7);
             EXPECT_EQ(p.beam_size, 4);
             // An explicit 0 stays 0, unlike the default -1, which RunParameters shows is turned
             // into the library's own max_context.
             EXPECT_EQ(p.max_context, 0);
             EXPECT_EQ(p.vad_min_speech_duration_ms, 90);
         }},
        {"reals",
         {"-wt", "0.5", "--entropy-thold", "3", "-lpt", "-0.25", "-nth", "0.125", "-vmsd", "12.5", "-vo", "0.2"},
         std::nullopt,
         "",
         [](P p, S) {
             EXPECT_FLOAT_EQ(p.word_thold, 0.5f);
             // The integer text "3" is accepted for a real option and stored as 3.0.
             EXPECT_FLOAT_EQ(p.entropy_thold, 3.0f);
             EXPECT_FLOAT_EQ(p.logprob_thold, -0.25f);
             EXPECT_FLOAT_EQ(p.no_speech_thold, 0.125f);
             EXPECT_FLOAT_EQ(p.vad_max_speech_duration_s, 12.5f);
             EXPECT_FLOAT_EQ(p.vad_samples_overlap, 0.2f);
         }},
        {"texts, the language as given",
         {"-l", "DE", "--prompt", "Hello there", "-m", "m.bin", "-oved", "GPU", "-dtw", "tiny", "-vm", "v.bin"},
         std::nullopt,
         "",
         [](P p, S) {
             // The language is stored exactly as typed. The upper-case "DE" is only refused later,
             // by server_params_check (see StartUpChecks).
             EXPECT_EQ(p.language, "DE");
             EXPECT_EQ(p.prompt, "Hello there");
             EXPECT_EQ(p.model, "m.bin");
             EXPECT_EQ(p.ov_e_device, "GPU");
             EXPECT_EQ(p.dtw, "tiny");
             EXPECT_EQ(p.vad_model, "v.bin");
         }},
        {"flags",
         {"-sow", "-debug", "-tr", "-di", "-nf", "-ps", "-pc", "-pr", "-pp", "-nt", "-dl", "-sns", "-nlp"},
         std::nullopt,
         "",
         [](P p, S) {
             // Each of these three expectations ANDs several flags, so a failure reports the group
             // but not the flag that was not set.
             EXPECT_TRUE(p.split_on_word && p.debug_mode && p.translate && p.diarize && p.no_fallback);
             EXPECT_TRUE(p.print_special && p.print_colors && p.print_realtime && p.print_progress);
             EXPECT_TRUE(p.no_timestamps && p.detect_language && p.suppress_nst && p.no_language_probabilities);
         }},
        {"GPU and flash attention switched off",
         {"-ng", "--no-flash-attn", "-dev", "2"},
         std::nullopt,
         "",
         [](P p, S) {
             EXPECT_FALSE(p.use_gpu);
             EXPECT_FALSE(p.flash_attn);
             // "-dev" takes a numeric value and overrides any device taken from SORVAN_ARG_DEVICE.
             EXPECT_EQ(p.device, 2);
         }},
        {"server settings",
         {"--host", "0.0.0.0", "--port", "9000", "--public", "www", "--request-path", "/api", "--inference-path",
          "/run", "--convert", "--tmp-dir", "/tmp/x", "--queue-size", "9", "--max-upload-mb", "20", "--convert-timeout",
          "30"},
         std::nullopt,
         "",
         [](P, S s) {
             EXPECT_EQ(s.hostname, "0.0.0.0");
             EXPECT_EQ(s.port, 9000);
             EXPECT_EQ(s.public_path, "www");
             EXPECT_EQ(s.request_path, "/api");
             EXPECT_EQ(s.inference_path, "/run");
             // "--convert" takes no value, so the next token "--tmp-dir" is read as the next
             // option.
             EXPECT_TRUE(s.ffmpeg_converter);
             EXPECT_EQ(s.tmp_dir, "/tmp/x");
             EXPECT_EQ(s.queue_size, 9);
             EXPECT_EQ(s.max_upload_mb, 20);
             EXPECT_EQ(s.convert_timeout, 30);
         }},
        {"limits below one",
         {"--queue-size", "0"},
         1,
         "error: --queue-size, --max-upload-mb and --convert-timeout must be at least 1\n",
         nullptr},
        {"options left off the usage screen",
         {"-fp", "font.ttf", "--vad"},
         std::nullopt,
         "",
         [](P p, S) {
             // These two options are parsed even though the usage screen does not list them;
             // UsageScreen checks that they stay hidden.
             EXPECT_EQ(p.font_path, "font.ttf");
             EXPECT_TRUE(p.vad);
         }},
        {"help", {"-t", "2", "--help"}, 0, "\nusage: sorvan-server [options] \n", nullptr},
        {"short help", {"-h"}, 0, "\nusage: sorvan-server [options] \n", nullptr},
        {"an input file is an unknown argument",
         {"talk.wav"},
         0,
         "error: unknown argument: talk.wav\n\nusage: sorvan-server",
         nullptr},
        {"a command-line-only option is unknown", {"-otxt"}, 0, "error: unknown argument: -otxt\n\nusage: ", nullptr},
        {"value option last", {"--port"}, 1, "error: argument --port requires value\n", nullptr},
        {"port without a number",
         {"--port", "http"},
         1,
         "error: argument --port expects a number, got 'http'\n",
         nullptr},
        {"real without a number", {"-wt", "high"}, 1, "error: argument -wt expects a number, got 'high'\n", nullptr},
    };
}

// The cases run in one test, so SCOPED_TRACE labels each failure with the row's name.
TEST_F(ServerOptions, ParseTable) {
    for (const parse_case &c : parse_cases()) {
        SCOPED_TRACE(c.name);
        // Each row starts from fresh structures, because parsing changes them in place and rows
        // must not see each other's values.
        sorvan_params params = server_sorvan_params_default();
        server_params sparams;
        // The parser is given a full argv, so the program name comes first. Without it the first
        // option would be taken as the name.
        std::vector<std::string> args = {"sorvan-server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string diagnostics;
        // std::optional<int> compares equal to std::nullopt only when no status was returned, that
        // is, when the server would go on.
        EXPECT_EQ(server_params_parse(args, params, sparams, diagnostics), c.status);
        if (c.message.empty()) {
            EXPECT_EQ(diagnostics, "");
        } else {
            // rfind with position 0 is a starts-with test, so 0 means the diagnostics begin with
            // the expected message. Only the first 200 characters are printed, because a row may
            // append the whole usage screen.
            EXPECT_EQ(diagnostics.rfind(c.message, 0), 0u) << diagnostics.substr(0, 200);
        }
        // A check runs even after a failed status, but only if the row gives one.
        if (c.check) c.check(params, sparams);
    }
}

// The environment value is used when no -dev is given. The second parse reuses the same params,
// which already hold 3, so a result of 1 can only come from the command line taking precedence.
TEST_F(ServerOptions, DeviceFromTheEnvironment) {
    setenv("SORVAN_ARG_DEVICE", "3", 1);
    sorvan_params params = server_sorvan_params_default();
    server_params sparams;
    std::string diagnostics;
    EXPECT_EQ(server_params_parse({"sorvan-server"}, params, sparams, diagnostics), std::nullopt);
    EXPECT_EQ(params.device, 3);
    EXPECT_EQ(server_params_parse({"sorvan-server", "-dev", "1"}, params, sparams, diagnostics), std::nullopt);
    EXPECT_EQ(params.device, 1);
}

// server_params_check runs the start-up checks after parsing. A failure returns 0 and prints the
// error, then the usage screen for the given program name.
TEST_F(ServerOptions, StartUpChecks) {
    const struct {
        const char *name;
        std::function<void(sorvan_params &)> change;
        std::optional<int> status;
        std::string message;
    } cases[] = {
        {"defaults pass", [](sorvan_params &) {}, std::nullopt, ""},
        {"auto passes", [](sorvan_params &p) { p.language = "auto"; }, std::nullopt, ""},
        {"a known language passes", [](sorvan_params &p) { p.language = "de"; }, std::nullopt, ""},
        {"upper case is not lowered", [](sorvan_params &p) { p.language = "DE"; }, 0, "error: unknown language 'DE'\n"},
        {"unknown language", [](sorvan_params &p) { p.language = "xx"; }, 0, "error: unknown language 'xx'\n"},
        {"diarize with tinydiarize", [](sorvan_params &p) { p.diarize = p.tinydiarize = true; }, 0,
         "error: cannot use both --diarize and --tinydiarize\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sorvan_params params = server_sorvan_params_default();
        // Each case changes only the fields it tests on top of fresh defaults, so any other check
        // failing would show up as an unexpected status.
        c.change(params);
        std::string diagnostics;
        // "prog" becomes the program name in the usage line that follows the error.
        EXPECT_EQ(server_params_check("prog", params, server_params{}, diagnostics), c.status);
        if (c.message.empty()) {
            EXPECT_EQ(diagnostics, "");
        } else {
            // The error line must be followed at once by the usage header, whose leading newline
            // leaves a blank line between them.
            EXPECT_EQ(diagnostics.rfind(c.message + "\nusage: prog [options] \n", 0), 0u) << diagnostics;
        }
    }
}

// threads is set to 4, not left at its default, to show that the screen prints the values it is
// given.
TEST_F(ServerOptions, UsageScreen) {
    sorvan_params params = server_sorvan_params_default();
    params.threads       = 4;
    server_params sparams;
    const std::string usage = server_usage_text("prog", params, sparams);
    // The screen must begin with the usage line, a blank line, "options:" and then the help entry.
    // The help entry has no value, so it shows "[default]".
    EXPECT_EQ(usage.rfind("\nusage: prog [options] \n\noptions:\n  -h,        --help              [default] "
                          "show this help message and exit\n",
                          0),
              0u)
        << usage;
    const std::vector<std::string> lines = {
        "  -t N,      --threads N         [4      ] number of threads to use during computation\n",
        "  -bo N,     --best-of N         [2      ] number of best candidates to keep\n",
        "  -bs N,     --beam-size N       [-1     ] beam size for beam search\n",
        "  -wt N,     --word-thold N      [0.01   ] word timestamp probability threshold\n",
        "  -pr,       --print-realtime    [false  ] print output in realtime\n",
        "             --prompt PROMPT     [       ] initial prompt\n",
        "  --host HOST,                   [127.0.0.1] Hostname/ip-adress for the server\n",
        "  --port PORT,                   [8080   ] Port number for the server\n",
        "  --public PATH,                 [examples/server/public] Path to the public folder\n",
        "  --convert,                     [false  ] Convert audio to WAV, requires ffmpeg on the server\n",
        "  -ng,       --no-gpu            [false  ] do not use gpu\n",
        "  -nfa,      --no-flash-attn     [false  ] disable flash attention\n",
        "\nVoice Activity Detection (VAD) options:\n"
        "  -vm FNAME, --vad-model FNAME               [       ] VAD model path\n",
        "  -vmsd N,   --vad-max-speech-duration-s N   [FLT_MAX] VAD max speech duration (auto-split longer)\n",
        "  -vo N,     --vad-samples-overlap N         [0.10   ] VAD samples overlap (seconds between segments)\n\n",
    };
    // at moves past each match, so the lines must appear in this order, though other lines may lie
    // between them.
    size_t at = 0;
    for (const std::string &line : lines) {
        const size_t found = usage.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
        // After a miss, at stays where it was, so the later lines are still searched and reported.
        if (found != std::string::npos) at = found + line.size();
    }
    // at can equal the screen's length only if the last expected line, which ends in a blank line,
    // closes the screen.
    EXPECT_EQ(at, usage.size()) << "the VAD lines end the screen";
    // Accepted but not shown.
    EXPECT_EQ(usage.find("--font-path"), std::string::npos);
    // The trailing space keeps this from matching "--vad-model" and the other --vad- options,
    // which are shown.
    EXPECT_EQ(usage.find("--vad "), std::string::npos);
}

// The screen prints values after parsing. -ng and -nfa both show [true], the opposite -fa shows
// [false], and a non-default VAD maximum is printed with six decimals.
TEST_F(ServerOptions, UsageShowsCurrentValues) {
    sorvan_params params = server_sorvan_params_default();
    server_params sparams;
    std::string diagnostics;
    // ASSERT stops the test, so a failed parse cannot make the usage checks look wrong for another
    // reason.
    ASSERT_EQ(
        server_params_parse({"prog", "-ng", "-nfa", "--port", "9001", "-vmsd", "2.5"}, params, sparams, diagnostics),
        std::nullopt);
    const std::string usage = server_usage_text("prog", params, sparams);
    for (const char *line : {
             "  -ng,       --no-gpu            [true   ] do not use gpu\n",
             "  -fa,       --flash-attn        [false  ] enable flash attention\n",
             "  -nfa,      --no-flash-attn     [true   ] disable flash attention\n",
             "  --port PORT,                   [9001   ] Port number for the server\n",
             "  -vmsd N,   --vad-max-speech-duration-s N   [2.500000] VAD max speech duration (auto-split longer)\n",
         }) {
        // Only presence is checked here; UsageScreen checks the order.
        EXPECT_NE(usage.find(line), std::string::npos) << line;
    }
}

} // namespace
