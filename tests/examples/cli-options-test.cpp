// cli-options-test.cpp: sorvan-cli argument parsing, response files and the usage screen.
#include "cli-options.h"
#include "cli-params.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Parsing reads SORVAN_ARG_DEVICE; keep it out of every case that does not set it.
class CliOptions : public ::testing::Test {
  protected:
    void SetUp() override { unsetenv("SORVAN_ARG_DEVICE"); }
    // The device tests set the variable and leave it set, so it is cleared again after every test.
    void TearDown() override { unsetenv("SORVAN_ARG_DEVICE"); }
};

struct parse_case {
    const char *name;
    std::vector<std::string> args; // after the program name
    std::optional<int> status;     // nothing: the run goes on
    std::string message;           // expected start of the diagnostics ("" = none at all)
    std::function<void(const sorvan_params &)> check;
};

// Each case starts from the default record; the status and the start of the diagnostics are
// compared, then the fields through check.
std::vector<parse_case> parse_cases() {
    using P = const sorvan_params &;
    return {
        {"no arguments keep the defaults",
         {},
         std::nullopt,
         "",
         [](P p) {
             // An empty command line leaves these defaults untouched.
             EXPECT_EQ(p.processors, 1);
             EXPECT_EQ(p.max_context, -1);
             EXPECT_EQ(p.best_of, 5);
             EXPECT_EQ(p.beam_size, 5);
             EXPECT_EQ(p.language, "en");
             EXPECT_EQ(p.model, "models/tarn-base.en.bin");
             EXPECT_EQ(p.ov_e_device, "CPU");
             EXPECT_TRUE(p.use_gpu);
             EXPECT_TRUE(p.flash_attn);
             EXPECT_TRUE(p.input_files.empty());
             EXPECT_TRUE(p.output_names.empty());
         }},
        {"bare arguments and - are input files",
         {"a.wav", "-", "b.flac"},
         std::nullopt,
         "",
         [](P p) {
             // A bare "-" stays an input name like any other.
             EXPECT_EQ(p.input_files, (std::vector<std::string>{"a.wav", "-", "b.flac"}));
         }},
        {"short and long integer forms, last value wins",
         {"-t", "3", "--threads", "7", "-p", "2", "-bs", "1"},
         std::nullopt,
         "",
         [](P p) {
             // A later -t or --threads replaces the earlier value, so 3 gives way to 7.
             EXPECT_EQ(p.threads, 7);
             EXPECT_EQ(p.processors, 2);
             EXPECT_EQ(p.beam_size, 1);
         }},
        {"leading-number values",
         {"-d", "12ms", "-wt", "0.5x", "-mc", "-3"},
         std::nullopt,
         "",
         [](P p) {
             // Only the leading number counts: "12ms" gives 12, "0.5x" gives 0.5, and a minus sign
             // belongs to the value.
             EXPECT_EQ(p.duration, 12);
             EXPECT_FLOAT_EQ(p.word_thold, 0.5f);
             EXPECT_EQ(p.max_context, -3);
         }},
        {"real options",
         {"-et", "2.5", "-lpt", "-0.5", "-nth", "0.3", "-tp", "0.1", "-tpi", "0.4", "--grammar-penalty", "50", "-vt",
          "0.7", "-vmsd", "12.5", "-vo", "0.2"},
         std::nullopt,
         "",
         [](P p) {
             EXPECT_FLOAT_EQ(p.entropy_thold, 2.5f);
             EXPECT_FLOAT_EQ(p.logprob_thold, -0.5f);
             EXPECT_FLOAT_EQ(p.no_speech_thold, 0.3f);
             EXPECT_FLOAT_EQ(p.temperature, 0.1f);
             EXPECT_FLOAT_EQ(p.temperature_inc, 0.4f);
             EXPECT_FLOAT_EQ(p.grammar_penalty, 50.0f);
             EXPECT_FLOAT_EQ(p.vad_threshold, 0.7f);
             EXPECT_FLOAT_EQ(p.vad_max_speech_duration_s, 12.5f);
             EXPECT_FLOAT_EQ(p.vad_samples_overlap, 0.2f);
         }},
        {"repeated -f and -of append in order",
         {"-f", "x.wav", "-of", "a", "y.wav", "--file", "z.wav", "--output-file", "b"},
         std::nullopt,
         "",
         [](P p) {
             // -f and bare names feed one input list in command-line order, while -of feeds a
             // separate name list.
             EXPECT_EQ(p.input_files, (std::vector<std::string>{"x.wav", "y.wav", "z.wav"}));
             EXPECT_EQ(p.output_names, (std::vector<std::string>{"a", "b"}));
         }},
        {"-ojf sets both JSON flags",
         {"-ojf"},
         std::nullopt,
         "",
         [](P p) {
             EXPECT_TRUE(p.output_json);
             EXPECT_TRUE(p.output_json_full);
         }},
        {"-oj alone leaves the full flag",
         {"--output-json"},
         std::nullopt,
         "",
         [](P p) {
             EXPECT_TRUE(p.output_json);
             EXPECT_FALSE(p.output_json_full);
         }},
        {"-l is lower-cased", {"-l", "DE"}, std::nullopt, "", [](P p) { EXPECT_EQ(p.language, "de"); }},
        {"--language mixed case", {"--language", "AuTo"}, std::nullopt, "", [](P p) { EXPECT_EQ(p.language, "auto"); }},
        {"-ng and -nfa clear their fields",
         {"-ng", "-nfa"},
         std::nullopt,
         "",
         [](P p) {
             EXPECT_FALSE(p.use_gpu);
             EXPECT_FALSE(p.flash_attn);
         }},
        {"-fa after -nfa sets flash attention again",
         {"-nfa", "-fa"},
         std::nullopt,
         "",
         [](P p) { EXPECT_TRUE(p.flash_attn); }},
        {"every flag",
         {"-sow",  "-debug", "-tr",   "-di",
          "-tdrz", "-nf",    "-otxt", "-ovtt",
          "-osrt", "-olrc",  "-owts", "-ocsv",
          "-np",   "-ps",    "-pc",   "--print-confidence",
          "-pp",   "-nt",    "-dl",   "--carry-initial-prompt",
          "-ls",   "-sns",   "--vad"},
         std::nullopt,
         "",
         [](P p) {
             // Each listed option turns its field on, so every value in this list must be true.
             for (bool b : {p.split_on_word,
                            p.debug_mode,
                            p.translate,
                            p.diarize,
                            p.tinydiarize,
                            p.no_fallback,
                            p.output_txt,
                            p.output_vtt,
                            p.output_srt,
                            p.output_lrc,
                            p.output_words,
                            p.output_csv,
                            p.no_prints,
                            p.print_special,
                            p.print_colors,
                            p.print_confidence,
                            p.print_progress,
                            p.no_timestamps,
                            p.detect_language,
                            p.carry_initial_prompt,
                            p.log_score,
                            p.suppress_nst,
                            p.vad}) {
                 EXPECT_TRUE(b);
             }
         }},
        {"text options",
         {"-m", "m.bin", "--prompt", "hello there", "-fp", "font.ttf", "-oved", "GPU", "-dtw", "base.en",
          "--suppress-regex", "[0-9]", "--grammar", "root ::= \"a\"", "--grammar-rule", "root", "-vm", "vad.bin"},
         std::nullopt,
         "",
         [](P p) {
             // Values are taken verbatim, spaces and quotes included.
             EXPECT_EQ(p.model, "m.bin");
             EXPECT_EQ(p.prompt, "hello there");
             EXPECT_EQ(p.font_path, "font.ttf");
             EXPECT_EQ(p.ov_e_device, "GPU");
             EXPECT_EQ(p.dtw, "base.en");
             EXPECT_EQ(p.suppress_regex, "[0-9]");
             EXPECT_EQ(p.grammar, "root ::= \"a\"");
             EXPECT_EQ(p.grammar_rule, "root");
             EXPECT_EQ(p.vad_model, "vad.bin");
         }},
        {"VAD integer options",
         {"-vspd", "300", "-vsd", "200", "-vp", "40"},
         std::nullopt,
         "",
         [](P p) {
             EXPECT_EQ(p.vad_min_speech_duration_ms, 300);
             EXPECT_EQ(p.vad_min_silence_duration_ms, 200);
             EXPECT_EQ(p.vad_speech_pad_ms, 40);
         }},
        {"a value that starts with a dash is still a value",
         {"-of", "-", "-lpt", "-5"},
         std::nullopt,
         "",
         [](P p) {
             // After an option that takes a value, the next argument is that value even when it
             // starts with a dash.
             EXPECT_EQ(p.output_names, (std::vector<std::string>{"-"}));
             EXPECT_EQ(p.logprob_thold, -5.0f);
         }},
        {"help", {"-t", "2", "--help"}, 0, "\nusage: sorvan-cli [options]", nullptr},
        {"short help", {"-h"}, 0, "\nusage: sorvan-cli [options]", nullptr},
        {"unknown option prints the usage", {"--bogus"}, 0, "error: unknown argument: --bogus\n\nusage: ", nullptr},
        {"forms are case-sensitive", {"-T", "2"}, 0, "error: unknown argument: -T\n", nullptr},
        {"value option given last", {"a.wav", "-m"}, 1, "error: argument -m requires value\n", nullptr},
        {"long value option given last", {"--threads"}, 1, "error: argument --threads requires value\n", nullptr},
        {"integer without a leading number", {"-t", "x"}, 1, "error: argument -t expects a number, got 'x'\n", nullptr},
        {"real without a leading number",
         {"--word-thold", "abc"},
         1,
         "error: argument --word-thold expects a number, got 'abc'\n",
         nullptr},
        {"empty integer value", {"-bs", ""}, 1, "error: argument -bs expects a number, got ''\n", nullptr},
        {"integer out of range", {"-t", "99999999999"}, 1, "error: argument -t expects a number", nullptr},
    };
}

// The program name is put in front of each case's arguments; an empty expected message means no
// diagnostics at all, otherwise only a prefix is compared.
TEST_F(CliOptions, ParseTable) {
    for (const parse_case &c : parse_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"sorvan-cli"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        sorvan_params params = sorvan_params_default();
        std::string diagnostics;
        const std::optional<int> status = sorvan_params_parse(args, params, diagnostics);
        EXPECT_EQ(status, c.status);
        if (c.message.empty()) {
            EXPECT_EQ(diagnostics, "");
        } else {
            EXPECT_EQ(diagnostics.substr(0, c.message.size()), c.message) << diagnostics;
        }
        // Cases that end the run carry no field check.
        if (c.check) c.check(params);
    }
}

TEST_F(CliOptions, MissingValueDoesNotPrintTheUsage) {
    sorvan_params params = sorvan_params_default();
    std::string diagnostics;
    sorvan_params_parse({"sorvan-cli", "-f"}, params, diagnostics);
    // The exact text shows that a missing value reports one line and no usage.
    EXPECT_EQ(diagnostics, "error: argument -f requires value\n");
}

TEST_F(CliOptions, UsageShowsValuesSetBeforeTheHelpOption) {
    sorvan_params params = sorvan_params_default();
    std::string diagnostics;
    sorvan_params_parse({"sorvan-cli", "-t", "3", "-h"}, params, diagnostics);
    // The usage shows the value parsed before -h, 3 here, instead of the default.
    EXPECT_NE(diagnostics.find("  -t N,      --threads N            [3      ] number of threads"), std::string::npos);
}

TEST_F(CliOptions, DeviceFromEnvironmentThenOption) {
    setenv("SORVAN_ARG_DEVICE", "2", 1);
    sorvan_params params = sorvan_params_default();
    std::string diagnostics;
    EXPECT_EQ(sorvan_params_parse({"sorvan-cli"}, params, diagnostics), std::nullopt);
    // The variable sets the device when no option does.
    EXPECT_EQ(params.device, 2);

    params = sorvan_params_default();
    // The variable still holds "2", yet -dev 5 wins.
    EXPECT_EQ(sorvan_params_parse({"sorvan-cli", "-dev", "5"}, params, diagnostics), std::nullopt);
    EXPECT_EQ(params.device, 5);
    EXPECT_EQ(diagnostics, "");
}

TEST_F(CliOptions, DeviceFromEnvironmentMustBeANumber) {
    setenv("SORVAN_ARG_DEVICE", "gpu", 1);
    sorvan_params params = sorvan_params_default();
    std::string diagnostics;
    // A variable that is not a number ends with status 1 even with no options at all.
    EXPECT_EQ(sorvan_params_parse({"sorvan-cli"}, params, diagnostics), 1);
    EXPECT_EQ(diagnostics, "error: SORVAN_ARG_DEVICE must be an integer, got 'gpu'\n");
}

TEST_F(CliOptions, DefaultsFromTheMachineAndTheLibrary) {
    const sorvan_params params = sorvan_params_default();
    // The default thread count depends on the machine but stays between 1 and 4.
    EXPECT_GE(params.threads, 1);
    EXPECT_LE(params.threads, 4);
    EXPECT_EQ(params.best_of, 5);
    EXPECT_EQ(params.beam_size, 5);
}

TEST_F(CliOptions, Lowercase) {
    std::string text = "EN-Us_42";
    // Only letters change; digits, dash and underscore stay.
    sorvan_param_turn_lowercase(text);
    EXPECT_EQ(text, "en-us_42");
}

// ---- response files ----

// A response file written for one test and removed when the test ends.
struct temp_file {
    // The process id in the path keeps parallel runs apart.
    std::string path;
    temp_file(const std::string &name, const std::string &content)
        : path(::testing::TempDir() + std::to_string(getpid()) + "-" + name) {
        // Binary mode writes the content byte for byte, so CR LF endings reach the reader as
        // written.
        std::ofstream(path, std::ios::binary) << content;
    }
    // Copying is deleted so only one object removes the file.
    temp_file(const temp_file &)            = delete;
    temp_file &operator=(const temp_file &) = delete;
    ~temp_file() { std::remove(path.c_str()); }
};

// "@path" is replaced by one argument per line: a name with a space stays whole, the blank line
// becomes an empty argument, and the final newline adds none.
TEST_F(CliOptions, ResponseFileLinesBecomeArguments) {
    const temp_file file("sorvan-args.txt", "-t\n3\n-f\nfirst file.wav\n\n-l\nFR\n");
    std::vector<std::string> args = {"sorvan-cli", "@" + file.path};
    std::string diagnostics;
    EXPECT_EQ(expand_response_file(args, diagnostics), std::nullopt);
    EXPECT_EQ(args, (std::vector<std::string>{"sorvan-cli", "-t", "3", "-f", "first file.wav", "", "-l", "FR"}));

    sorvan_params params = sorvan_params_default();
    EXPECT_EQ(sorvan_params_parse(args, params, diagnostics), std::nullopt);
    EXPECT_EQ(params.threads, 3);
    // "FR" is lower-cased by -l just as on the command line.
    EXPECT_EQ(params.language, "fr");
    // The empty line is an (empty) input name; the start-up checks drop it.
    EXPECT_EQ(params.input_files, (std::vector<std::string>{"first file.wav", ""}));
    EXPECT_EQ(diagnostics, "");
}

// Lines may end with CR LF; only that final carriage return goes, spaces and inner CRs stay.
TEST_F(CliOptions, ResponseFileKeepsSpacesAndDropsLineEndCarriageReturns) {
    const temp_file file("sorvan-args-crlf.txt", " -t\r\n--prompt\r\nsay \r this \n\r\n");
    std::vector<std::string> args = {"sorvan-cli", "@" + file.path};
    std::string diagnostics;
    EXPECT_EQ(expand_response_file(args, diagnostics), std::nullopt);
    // The closing "\r\n" makes an empty argument, like the blank line in the test above.
    EXPECT_EQ(args, (std::vector<std::string>{"sorvan-cli", " -t", "--prompt", "say \r this ", ""}));
}

TEST_F(CliOptions, MissingResponseFile) {
    std::vector<std::string> args = {"sorvan-cli", "@/nonexistent/args.txt"};
    std::string diagnostics;
    // An absent response file ends the run with status 1.
    EXPECT_EQ(expand_response_file(args, diagnostics), 1);
    EXPECT_EQ(diagnostics, "error: response file '/nonexistent/args.txt' not found\n");
}

// Expansion happens only when the sole argument after the program name starts with "@"; with more
// arguments a nonexistent "@" file is neither read nor reported.
TEST_F(CliOptions, OnlyASingleAtArgumentIsExpanded) {
    const std::vector<std::vector<std::string>> untouched = {
        {"sorvan-cli", "@/nonexistent/args.txt", "-t"}, {"sorvan-cli", "x.wav"}, {"sorvan-cli"}};
    for (const auto &original : untouched) {
        std::vector<std::string> args = original;
        std::string diagnostics;
        EXPECT_EQ(expand_response_file(args, diagnostics), std::nullopt);
        EXPECT_EQ(args, original);
        EXPECT_EQ(diagnostics, "");
    }
}

// ---- usage screen ----

std::string read_file(const std::string &path) {
    // An unreadable or absent file gives an empty string, which the golden test's assertion
    // catches.
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(CliOptions, UsageScreenOfTheDefaultRecord) {
    sorvan_params params     = sorvan_params_default();
    params.threads           = 4; // the golden text is for a machine with at least four hardware threads
    const std::string golden = read_file(std::string(SORVAN_TEST_DATA_DIR) + "/cli/usage-default.txt");
    ASSERT_FALSE(golden.empty());
    // The whole usage text must match the stored file byte for byte.
    EXPECT_EQ(sorvan_usage_text("sorvan-cli", params), golden);
}

// Options that turn something off show the inverse of the field, so -ng shows true when use_gpu is
// false.
TEST_F(CliOptions, UsageSpecialValues) {
    sorvan_params params             = sorvan_params_default();
    params.use_gpu                   = false;
    params.flash_attn                = false;
    params.vad_max_speech_duration_s = 12.5f;
    params.grammar_penalty           = 2.5f;
    params.input_files               = {"x.wav"};
    params.output_names              = {"out"};
    const std::string usage          = sorvan_usage_text("prog", params);
    // The VAD duration prints with six decimals while the grammar penalty prints short, and the
    // file options show empty brackets even with inputs and names set.
    for (const char *line : {
             "  -ng,       --no-gpu               [true   ] disable GPU\n",
             "  -fa,       --flash-attn           [false  ] enable flash attention\n",
             "  -nfa,      --no-flash-attn        [true   ] disable flash attention\n",
             "  -vmsd N,   --vad-max-speech-duration-s N   [12.500000] VAD max speech duration (auto-split longer)\n",
             "             --grammar-penalty N    [2.5    ] scales down logits of nongrammar tokens\n",
             "  -f FNAME,  --file FNAME           [       ] input audio file path\n",
             "  -of FNAME, --output-file FNAME    [       ] output file path (without file extension)\n",
         }) {
        EXPECT_NE(usage.find(line), std::string::npos) << line;
    }
}

} // namespace
