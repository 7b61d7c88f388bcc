// cli-program-test.cpp: the sorvan-cli program end to end: exit statuses and
// messages of parsing, response files, start-up checks, alignment presets, a
// model that does not load and the grammar step, then transcriptions with a
// small random model, with voice activity detection, the result files they
// write and their alignment times; last, the shipped models on speech framed by
// long silences.
#include "shipped-models.h"
#include "sorvan/vad-model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Absolute path to the program under test; `run` also passes this exact string as argv[0], so
// messages that echo the program name, such as the usage line, can be matched against it.
const std::string k_program = std::string(SORVAN_BIN_DIR) + "/sorvan-cli";
// The default good input for most runs; the alignment test below treats it as a one-second input
// of 100 frames.
const std::string k_wav     = std::string(SORVAN_TEST_DATA_DIR) + "/audio/tone-440-mono-16k.wav";
// Tool that `small_model` runs through the shell to write a model file with random weights.
const std::string k_writer  = std::string(SORVAN_BIN_DIR) + "/sorvan-model-writer";

// Outcome of one run: `status` stays -1 unless the child exited normally, and `out` stays empty
// when standard output was sent to a caller's file.
struct run_result {
    int status = -1;
    std::string out, err;
};

// Reads the whole file in binary mode, so line ends such as "\r\n" come back exactly as written.
std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs sorvan-cli with `args`, standard input from `in_path`, and collects
// its exit status and both output streams (standard output goes to
// `out_to` instead when given). The capture files carry the test process's
// id (CTest runs these tests as parallel processes) and are removed once read.
run_result run(const std::vector<std::string> &args, const std::string &in_path = "/dev/null",
               const std::string &out_to = "") {
    // Both capture files are named only by the process id, so runs within one test process reuse
    // the same paths; this works because each run waits for its child before the next starts.
    const std::string stem     = ::testing::TempDir() + "sorvan-cli-" + std::to_string(getpid());
    const std::string out_path = out_to.empty() ? stem + ".out" : out_to;
    const std::string err_path = stem + ".err";
    const pid_t pid            = fork();
    // Child branch: point the three standard streams at files, then replace the process image with
    // the program.
    if (pid == 0) {
        const int in  = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // `dup2` puts the opened files on descriptors 0, 1 and 2, which `execv` keeps, so the
        // program reads and writes them as its standard streams.
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // The argument vector starts with the program path and ends with the null pointer `execv`
        // requires; the `const_cast` is needed because `execv` takes `char *const[]`.
        std::vector<char *> argv = {const_cast<char *>(k_program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // Removed in the child only, so the program never sees this variable, whatever the test's
        // own environment holds.
        unsetenv("SORVAN_ARG_DEVICE");
        execv(k_program.c_str(), argv.data());
        // Reached only when `execv` fails; `_exit` leaves at once without running the exit
        // handlers and stream flushes the child copied from the test process.
        _exit(127);
    }
    run_result r;
    int wstatus = 0;
    // Blocks until the child ends; a child killed by a signal is reported as status -1.
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.err    = read_file(err_path);
    // A caller-given output path, such as /dev/full, belongs to the caller and is neither read nor
    // removed here.
    if (out_to.empty()) {
        r.out = read_file(out_path);
        std::remove(out_path.c_str());
    }
    std::remove(err_path.c_str());
    return r;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// All help text goes to standard error; `rfind(..., 0) == 0` checks that the text starts with the
// usage line, which begins with a newline.
TEST(CliProgram, Help) {
    const run_result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("\nusage: " + k_program + " [options] file0 file1 ...\n", 0), 0u) << r.err;
    EXPECT_TRUE(contains(r.err, "\nVoice Activity Detection (VAD) options:\n"));
}

// One row of the table below: the arguments, the expected exit status, a message that must appear
// in standard error, and whether the usage screen is printed.
struct program_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message; // expected somewhere in standard error
    bool usage;          // whether the usage screen follows
};

// The table covers statuses 0, 1, 2 and 3; note that an unknown option or an unknown language
// still exits with 0 after printing the usage, while a missing value or a bad number exits with 1
// and prints no usage.
TEST(CliProgram, StatusesAndMessages) {
    const std::string missing  = "/nonexistent/talk.wav";
    const program_case cases[] = {
        {"no input", {}, 2, "error: no input files specified\n", true},
        {"only a missing input", {missing}, 2, "error: input file not found '" + missing + "'\n", true},
        {"unknown option", {"--nope", k_wav}, 0, "error: unknown argument: --nope\n", true},
        {"value option last", {k_wav, "-m"}, 1, "error: argument -m requires value\n", false},
        {"value without a number",
         {"-t", "four", k_wav},
         1,
         "error: argument -t expects a number, got 'four'\n",
         false},
        {"unknown language", {"-l", "XX", k_wav}, 0, "error: unknown language 'xx'\n", true},
        {"diarize with tinydiarize",
         {"-di", "-tdrz", k_wav},
         0,
         "error: cannot use both --diarize and --tinydiarize\n",
         true},
        {"unknown alignment preset", {"--dtw", "large", k_wav}, 3, "error: unknown DTW preset 'large'\n", false},
        {"model that does not load",
         {"-m", "/nonexistent/model.bin", k_wav},
         3,
         "error: failed to initialize sorvan context\n",
         false},
        {"model that does not load, standard input",
         {"-m", "/nonexistent/model.bin", "-"},
         3,
         "error: failed to initialize sorvan context\n",
         false},
        {"missing response file",
         {"@/nonexistent/args.txt"},
         1,
         "error: response file '/nonexistent/args.txt' not found\n",
         false},
    };
    // Every case runs with /dev/null as input, and none may write anything to standard output.
    for (const program_case &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Compared as a boolean so that a case marked `false` also fails when the usage screen
        // does appear.
        EXPECT_EQ(contains(r.err, "\nusage: "), c.usage) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Values that read as numbers but that no run can use end the program before the model loads.
TEST(CliProgram, UnusableValuesEndWithStatusOne) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-t", "0"}, "error: argument -t expects a number of at least 1, got '0'\n"},
        {{"--threads", "-1"}, "error: argument --threads expects a number of at least 1, got '-1'\n"},
        {{"-p", "0"}, "error: argument -p expects a number of at least 1, got '0'\n"},
        {{"-ot", "-5000"}, "error: argument -ot expects a number of at least 0, got '-5000'\n"},
        {{"-d", "-1"}, "error: argument -d expects a number of at least 0, got '-1'\n"},
        {{"-on", "-2"}, "error: argument -on expects a number of at least 0, got '-2'\n"},
        {{"-ml", "-1"}, "error: argument -ml expects a number of at least 0, got '-1'\n"},
        {{"-vp", "-30"}, "error: argument -vp expects a number of at least 0, got '-30'\n"},
        {{"-wt", "nan"}, "error: argument -wt expects a number, got 'nan'\n"},
        {{"-nth", "NaN"}, "error: argument -nth expects a number, got 'NaN'\n"},
        {{"-lpt", "-nan"}, "error: argument -lpt expects a number, got '-nan'\n"},
        {{"--grammar-penalty", "nan"}, "error: argument --grammar-penalty expects a number, got 'nan'\n"},
    };
    // Every case is followed by a model path that does not exist and a good input; if the value
    // were accepted, the run would go on to model loading and end with status 3, so status 1 with
    // exactly the message shows that the check comes first.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-m", "/nonexistent/model.bin", k_wav});
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        // Exact equality: standard error must hold the one error line and nothing else, so no
        // library log is printed before the check.
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliProgram, NoPrintsSilencesTheLibraryLog) {
    // Without -np the model loader's own log appears, naming the file it could not open.
    const run_result loud = run({"-m", "/nonexistent/model.bin", k_wav});
    EXPECT_TRUE(contains(loud.err, "/nonexistent/model.bin'\n")) << loud.err; // the loader names the file

    // With -np the same failure leaves only the program's single error line, still with status 3.
    const run_result quiet = run({"-np", "-m", "/nonexistent/model.bin", k_wav});
    EXPECT_EQ(quiet.status, 3);
    EXPECT_EQ(quiet.err, "error: failed to initialize sorvan context\n");
}

TEST(CliProgram, ResponseFile) {
    // One argument per line; the language is given in capitals, whereas the unknown-language case
    // above shows the program reporting a name in lower case.
    const std::string path = ::testing::TempDir() + "sorvan-cli-args-" + std::to_string(getpid()) + ".txt";
    std::ofstream(path) << "-m\n/nonexistent/model.bin\n-l\nDE\n" << k_wav << "\n";
    const run_result r = run({"@" + path});
    std::remove(path.c_str());
    // Status 3 shows that every argument from the file was read and the run reached model loading.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "error: failed to initialize sorvan context\n")) << r.err;
}

// A small model with random weights, written for the steps that follow loading, removed afterwards;
// shape holds further writer options.
struct small_model {
    // Depends only on the process id, so each `small_model` in a process writes and then unlinks
    // this same path.
    const std::string path = ::testing::TempDir() + "sorvan-cli-model-" + std::to_string(getpid()) + ".bin";

    explicit small_model(const std::string &shape = "") {
        // Paths are single-quoted for the shell; the fixed seed gives the same weights on every
        // run, the small contexts keep the model small, and `shape` adds extra writer options such
        // as the layer layout.
        const std::string command =
            "'" + k_writer + "' -o '" + path + "' --audio-ctx 64 --text-ctx 32 --seed 5 " + shape + " > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    ~small_model() { unlink(path.c_str()); }
};

// Grammar failures end with status 4, which is only reached after a model loads (a model that
// fails to load ends with 3 earlier), so a real small model is needed.
TEST(CliProgram, GrammarStep) {
    const small_model model;
    const run_result bad = run({"-m", model.path, "--grammar", "root ::= [", k_wav});
    EXPECT_EQ(bad.status, 4) << bad.err;
    EXPECT_TRUE(contains(bad.err,
                         "parse: error parsing grammar: unexpected end of input\n"
                         "error: failed to parse grammar \"root ::= [\"\n"))
        << bad.err;

    // A grammar of only a comment defines no rule, and the program rejects it like a syntax error.
    const run_result empty = run({"-m", model.path, "--grammar", "# no rules", k_wav});
    EXPECT_EQ(empty.status, 4) << empty.err;
    EXPECT_TRUE(contains(empty.err, "error: failed to parse grammar \"# no rules\"\n")) << empty.err;

    // A valid grammar is echoed back with strings broken into character classes, for example "yes"
    // printed as `[y] [e] [s]`; only the absence of status 4 is required here, since the later
    // transcription status is not part of this check.
    const run_result good = run({"-m", model.path, "--grammar", "root ::= \"yes\" | \"no\"", k_wav});
    EXPECT_NE(good.status, 4) << good.err;
    EXPECT_TRUE(contains(good.err, "main: grammar:\nroot ::= [y] [e] [s] | [n] [o] \n\n")) << good.err;
}

// Transcriptions with the small model. Its transcripts are noise; their form is what is checked.
class CliTranscription : public ::testing::Test {
  protected:
    // One model serves the whole suite: it is written before the first test and removed after the
    // last, which saves running the writer for every test.
    static void SetUpTestSuite() { model = new small_model; }
    static void TearDownTestSuite() { delete model; }

    static const small_model *model;
};
const small_model *CliTranscription::model = nullptr;

TEST_F(CliTranscription, PrintsTimedSegmentsThenTimings) {
    // One thread and the small search settings used by most runs here keep the run short.
    const run_result r = run({"-m", model->path, "-t", "1", "-bs", "1", "-bo", "1", k_wav});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "\nsystem_info: n_threads = 1 / ")) << r.err;
    EXPECT_TRUE(contains(r.err, "main: processing '" + k_wav + "' (")) << r.err;
    EXPECT_TRUE(contains(r.err, "sorvan_print_timings:    total time = ")) << r.err;
    // A live segment line, for example `[00:00:00.000 --> 00:00:01.000]  text`, with two spaces
    // after the bracket.
    const std::regex timed(R"(\[\d\d:\d\d:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3}\]  .*)");
    std::istringstream lines(r.out);
    int n_timed = 0;
    for (std::string line; std::getline(lines, line);) {
        // Blank lines are skipped; every other line on standard output must be a timed segment.
        if (line.empty()) continue;
        EXPECT_TRUE(std::regex_match(line, timed)) << line;
        n_timed++;
    }
    EXPECT_GT(n_timed, 0) << "the model's noise still makes a segment";
}

TEST_F(CliTranscription, NoPrintsLeavesOnlyTheTranscript) {
    // With -np even a successful transcription writes nothing at all to standard error.
    const run_result r = run({"-np", "-m", model->path, "-t", "1", "-bs", "1", "-bo", "1", k_wav});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(CliTranscription, InvalidSuppressionExpressionFailsTheFile) {
    // "([a-z" is an unterminated expression; it fails the file rather than argument parsing, so
    // the run ends with the per-file status 10 and the "failed to process audio" line.
    const run_result r = run({"--suppress-regex", "([a-z", "-m", model->path, "-t", "1", k_wav});
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_TRUE(contains(r.err, "error: ")) << r.err;
    EXPECT_TRUE(contains(r.err, k_program + ": failed to process audio\n")) << r.err;
}

TEST_F(CliTranscription, DetectLanguageOnly) {
    // With -dl the program only reports the detected language, on standard error, and prints no
    // transcript.
    const run_result r = run({"-dl", "-m", model->path, "-t", "1", k_wav});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "sorvan_full_with_state: auto-detected language: ")) << r.err;
    EXPECT_EQ(r.out, "");
}

// Live segment lines "[t0 --> t1]  text\n" cut into their times and texts.
struct printed_segment {
    std::string t0, t1, text;
};

// Finds every time mark in the text. A segment's text runs from the end of its mark to the start
// of the next mark, and the last one runs to the end of the output; one trailing newline is then
// dropped. For example, "[a --> b]  hi\n[c --> d]  yo\n" gives the texts "hi" and "yo".
std::vector<printed_segment> printed_segments(const std::string &out) {
    const std::regex mark(R"(\[(\d\d:\d\d:\d\d\.\d{3}) --> (\d\d:\d\d:\d\d\.\d{3})\]  )");
    std::vector<printed_segment> segments;
    std::vector<size_t> ends;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), mark); it != std::sregex_iterator(); ++it) {
        // `ends` holds the end offset of each mark; only the latest one is needed to cut the
        // previous segment's text.
        if (!segments.empty()) segments.back().text = out.substr(ends.back(), it->position() - ends.back());
        segments.push_back({(*it)[1], (*it)[2], ""});
        ends.push_back(it->position() + it->length());
    }
    if (!segments.empty()) segments.back().text = out.substr(ends.back());
    for (printed_segment &s : segments) {
        if (!s.text.empty() && s.text.back() == '\n') s.text.pop_back();
    }
    return segments;
}

// Index 8 is the '.' in "HH:MM:SS.mmm", which SubRip writes as a comma: "00:00:01.500" becomes
// "00:00:01,500". The argument always comes from a regex capture of that exact form.
std::string with_comma(std::string timestamp) {
    timestamp[8] = ',';
    return timestamp;
}

TEST_F(CliTranscription, WritesTheResultFilesOfTheOutputBase) {
    const std::string base = ::testing::TempDir() + "sorvan-cli-result-" + std::to_string(getpid());
    const run_result r =
        run({"-m", model->path, "-t", "1", "-bs", "1", "-bo", "1", "-otxt", "-osrt", "-on", "4", "-of", base, k_wav});
    // Both files are read and removed before the status assertion, so a failing ASSERT, which
    // returns at once, does not leave them behind.
    const std::string text = read_file(base + ".txt");
    const std::string srt  = read_file(base + ".srt");
    std::remove((base + ".txt").c_str());
    std::remove((base + ".srt").c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    // The two saving messages must appear together and in this order: text first, then SubRip.
    EXPECT_TRUE(contains(
        r.err, "output_txt: saving output to '" + base + ".txt'\noutput_srt: saving output to '" + base + ".srt'\n"))
        << r.err;

    // Both files hold the segments printed live, the SubRip cues numbered after -on.
    const std::vector<printed_segment> segments = printed_segments(r.out);
    ASSERT_GT(segments.size(), 0u) << r.out;
    std::string expected_text, expected_srt;
    // The text file holds one line per segment; each SubRip cue is its number, the two comma
    // times, the text and a blank line. With -on 4 the cues are numbered from 5, hence `i + 5`.
    for (size_t i = 0; i < segments.size(); ++i) {
        expected_text += segments[i].text + "\n";
        expected_srt += std::to_string(i + 5) + "\n" + with_comma(segments[i].t0) + " --> " +
                        with_comma(segments[i].t1) + "\n" + segments[i].text + "\n\n";
    }
    EXPECT_EQ(text, expected_text);
    EXPECT_EQ(srt, expected_srt);
}

TEST_F(CliTranscription, StandardOutputTakesOneResultFormat) {
    // Two formats with the output base "-" (standard output).
    const run_result r =
        run({"-m", model->path, "-t", "1", "-bs", "1", "-bo", "1", "-otxt", "-osrt", "-of", "-", k_wav});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only one format reaches standard output, and live segment printing is off, so no " --> "
    // appears at all; the output must still end with a newline.
    EXPECT_TRUE(contains(r.err, "warning: Not appending multiple file formats to stdout\n")) << r.err;
    EXPECT_FALSE(contains(r.out, " --> ")) << "no live printing and no SubRip cues: " << r.out;
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
}

// With --dtw and the tiny preset on a model of the tiny layout (4 text layers of 6 heads), the
// full JSON gives every text token an alignment time inside the one-second input and every other
// token -1. Flash attention, the default, switches alignment off.
TEST(CliProgram, AlignmentPresetGivesTokenTimes) {
    // Four text layers of six heads each, with states of 96 (16 per head), so the tiny preset's
    // head choice fits this model.
    const small_model model("--text-layer 4 --text-head 6 --text-state 96 --audio-state 96 --audio-head 6");
    // Token ids at or above this value count as non-text tokens, which must always report -1.
    const int token_eot = 50257; // of the multilingual vocabulary the writer makes
    struct dtw_case {
        const char *name;
        std::vector<std::string> options;
        bool timed;
    };
    // Only `-nfa` together with the tiny preset gives times; the default flash attention cancels
    // the preset, and `-nfa` alone has no heads to align.
    const dtw_case cases[] = {
        {"tiny preset", {"-nfa", "--dtw", "tiny"}, true},
        {"flash attention", {"--dtw", "tiny"}, false},
        {"no preset", {"-nfa"}, false},
    };
    const std::string base = ::testing::TempDir() + "sorvan-cli-dtw-" + std::to_string(getpid());
    for (const dtw_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-m", model.path, "-t", "1", "-bs", "1", "-bo", "1", "-ojf", "-of", base};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(k_wav);
        const run_result r     = run(args);
        // Read and removed before the assertion so that a failed run does not leave the JSON file
        // for the next case.
        const std::string json = read_file(base + ".json");
        std::remove((base + ".json").c_str());
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json doc = nlohmann::json::parse(json);
        int n_text               = 0;
        for (const auto &segment : doc.at("transcription")) {
            for (const auto &token : segment.at("tokens")) {
                const double t_dtw = token.at("t_dtw").get<double>();
                // In the untimed cases every token, text or not, must report -1.
                if (c.timed && token.at("id").get<int>() < token_eot) {
                    n_text++;
                    EXPECT_GE(t_dtw, 0);
                    EXPECT_LE(t_dtw, 98) << "within the input's 100 frames";
                } else {
                    EXPECT_EQ(t_dtw, -1);
                }
            }
        }
        // Keeps the timed case from passing with no text tokens at all.
        if (c.timed) {
            EXPECT_GT(n_text, 0) << json;
        }
    }
}

// Voice activity models whose every window is speech (or none is), written for one test.
struct vad_file {
    const std::string path;
    explicit vad_file(float bias) : path(::testing::TempDir() + "sorvan-cli-vad-" + std::to_string(getpid()) + ".bin") {
        vad_model_file m = vad_model_make(3);
        vad_model_set_final_bias(m, bias);
        std::string error;
        // Serializes the model and saves it; on failure `error` holds the reason, which is printed
        // with the failed expectation.
        EXPECT_TRUE(model_file_save(m.serialize(), path, error)) << error;
    }
    ~vad_file() { unlink(path.c_str()); }
};

TEST_F(CliTranscription, VoiceActivityDetection) {
    {
        const vad_file speech(1000.0f);
        // With every window judged as speech, the whole input becomes exactly one speech segment
        // and the transcript is printed.
        const run_result r = run({"--vad", "-vm", speech.path, "-vt", "0.6", "-m", model->path, "-t", "1", k_wav});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "sorvan_full: VAD is enabled, processing speech segments only\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "sorvan_vad: detected 1 speech segments\n")) << r.err;
        EXPECT_TRUE(contains(r.out, " --> ")) << r.out;
    }
    {
        const vad_file silence(-1000.0f);
        // With no speech detected there are no segments, yet the run still succeeds with status 0.
        const run_result r = run({"--vad", "-vm", silence.path, "-m", model->path, "-t", "1", k_wav});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.out, " --> ")) << "no speech, no segment: " << r.out;
    }
    // A VAD model that cannot be opened fails the file, not argument parsing: status 10 with both
    // failure lines.
    const run_result missing = run({"--vad", "-vm", "/nonexistent/vad.bin", "-m", model->path, "-t", "1", k_wav});
    EXPECT_EQ(missing.status, 10) << missing.err;
    EXPECT_TRUE(contains(missing.err, "sorvan_vad: failed to initialize VAD context\n")) << missing.err;
    EXPECT_TRUE(contains(missing.err, k_program + ": failed to process audio\n")) << missing.err;
}

// The shipped demo and voice activity models on the spoken sample twice, after 8 s of silence and
// with 10 s of silence between: only the speech is transcribed, and the printed times are those of
// the input file.
TEST(CliShippedModels, VoiceActivityKeepsOnlyTheSpeechAndMapsTimesBack) {
    // A missing VAD model is a failure when `shipped::required()` says so, and otherwise skips the
    // test.
    if (!shipped::readable(shipped::VAD_MODEL)) {
        if (shipped::required()) FAIL() << shipped::VAD_MODEL << " is missing: scripts/setup runs models/fetch-vad";
        GTEST_SKIP() << shipped::VAD_MODEL << " is missing: run models/fetch-vad";
    }
    const std::string sample = std::string(SORVAN_SOURCE_DIR) + "/samples/speech-en.wav";
    const std::string wav    = ::testing::TempDir() + "sorvan-cli-long-" + std::to_string(getpid()) + ".wav";
    // The sample lasts 6.208 s: speech from 0.3 s to 0.6 s before its end (tools/make-sample.sh).
    const double lead = 8.0, gap = 10.0, length = 6.208, before = 0.3, speech = length - before - 0.6;
    // sox joins the two copies and pads them: 8 s of silence at the start, 10 s at 6.208 s (the
    // end of the first copy in input time) and 4 s at the end, for 8 + 6.208 + 10 + 6.208 + 4 =
    // 34.416 s in total.
    const std::string command = "sox '" + sample + "' '" + sample + "' '" + wav + "' pad " + std::to_string(lead) +
                                "@0 " + std::to_string(gap) + "@" + std::to_string(length) + " 4";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const run_result r = run({"-m", shipped::DEMO_MODEL, "--vad", "-vm", shipped::VAD_MODEL, "-t", "2", wav});
    unlink(wav.c_str());
    ASSERT_EQ(r.status, 0) << r.err;

    // The model's speech segments lie inside the two spoken parts and cover most of each.
    const double second                       = lead + length + gap;
    const std::pair<double, double> spoken[2] = {{lead + before, lead + before + speech},
                                                 {second + before, second + before + speech}};
    const std::regex vad_line(R"(VAD segment \d+: start = ([\d.]+), end = ([\d.]+))");
    double covered[2] = {0.0, 0.0};
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), vad_line); it != std::sregex_iterator(); ++it) {
        const double t0 = std::stod((*it)[1]), t1 = std::stod((*it)[2]);
        // Segments starting before 24.508 - 1 = 23.508 s are counted with the first spoken part;
        // all others go with the second.
        const int part = t0 < spoken[1].first - 1.0 ? 0 : 1;
        EXPECT_GE(t0, spoken[part].first - 0.1) << it->str();
        EXPECT_LE(t1, spoken[part].second + 0.1) << it->str();
        // Adds up each segment's length so the total can be compared with 80% of the speech, 0.8 ×
        // 5.308 ≈ 4.246 s.
        covered[part] += t1 - t0;
    }
    EXPECT_GT(covered[0], 0.8 * speech) << r.err;
    EXPECT_GT(covered[1], 0.8 * speech) << r.err;

    // The transcript starts where the speech starts, not at the reduced audio's 0, reaches into
    // the second spoken part, and both parts are heard ("leave" is in both of the sample's phrases,
    // so at least four times; the small demo model sometimes repeats a phrase at the end of a part,
    // and which builds do depends on the last bits of their arithmetic).
    auto seconds = [](const std::string &t) {
        // Turns "HH:MM:SS.mmm" into seconds: "00:00:08.300" gives 0 + 0 + 8.3.
        return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stod(t.substr(6));
    };
    const std::vector<printed_segment> segments = printed_segments(r.out);
    ASSERT_FALSE(segments.empty()) << r.out;
    // Near 8.3 s rather than 0 shows that the times were mapped back from the reduced audio onto
    // the input file.
    EXPECT_NEAR(seconds(segments.front().t0), spoken[0].first, 0.2) << r.out;
    EXPECT_GT(seconds(segments.back().t1), spoken[1].first) << r.out;
    // The last end must fall after 24.508 s and no later than 29.816 + 0.2 = 30.016 s.
    EXPECT_LE(seconds(segments.back().t1), spoken[1].second + 0.2) << r.out;
    std::string text;
    for (const printed_segment &s : segments) text += s.text;
    size_t heard = 0;
    // Restarting the search at `at + 1` counts every occurrence, including ones that share letters
    // with the previous match.
    for (size_t at = text.find("leave"); at != std::string::npos; at = text.find("leave", at + 1)) ++heard;
    EXPECT_GE(heard, 4u) << r.out;
}

// A folder of its own for one test, removed with everything in it.
struct temp_dir {
    const std::string path;
    // Any leftover from an earlier run with the same name and process id is removed first, so each
    // test starts with an empty folder.
    explicit temp_dir(const std::string &name)
        : path(::testing::TempDir() + "sorvan-cli-" + name + "-" + std::to_string(getpid())) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    // `dir / "x"` gives the path of "x" inside the folder.
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

bool has_timed_line(const std::string &out) {
    // A search rather than a match: a time mark anywhere in the output is enough.
    return std::regex_search(out, std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3}\]  )"));
}

TEST_F(CliTranscription, ResponseFileWithWindowsLineEnds) {
    const temp_dir dir("crlf");
    // Every line ends in "\r\n"; the run can only find the model and read "1" as a number if the
    // carriage returns are removed from the arguments.
    std::ofstream(dir / "args.txt") << "-m\r\n" << model->path << "\r\n-t\r\n1\r\n-bs\r\n1\r\n" << k_wav << "\r\n";
    const run_result r = run({"@" + (dir / "args.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_timed_line(r.out)) << r.out << r.err;
}

TEST_F(CliTranscription, StandardInputIsTranscribedAndPrintedLikeAFile) {
    // Standard input is named both as a bare "-" and through "-f -"; `run` feeds the tone file in
    // as standard input.
    for (const std::vector<std::string> &input : {std::vector<std::string>{"-"}, {"-f", "-"}}) {
        std::vector<std::string> args = {"-m", model->path, "-t", "1", "-bs", "1", "-bo", "1"};
        args.insert(args.end(), input.begin(), input.end());
        const run_result r = run(args, k_wav);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has_timed_line(r.out)) << r.out;
        EXPECT_FALSE(contains(r.err, "--output-file -")) << r.err;
    }
}

// Each undecodable input fails the run, after the good input that follows it was transcribed.
TEST_F(CliTranscription, UndecodableInputsFailTheRunAfterTheNextFile) {
    const temp_dir dir("undecodable");
    // Four inputs that cannot be decoded: an empty file, a line of text, 4096 pseudo-random bytes
    // named .flac, and a folder named .wav.
    std::ofstream(dir / "empty.wav");
    std::ofstream(dir / "text.wav") << "RIFF? no, just a line of text\n";
    {
        std::ofstream noise(dir / "noise.flac", std::ios::binary);
        uint32_t x = 12345;
        // Fixed seed and update rule, so the same bytes are written on every run.
        for (int i = 0; i < 4096; ++i) noise.put((char)((x = x * 1103515245u + 12345u) >> 24));
    }
    std::filesystem::create_directory(dir / "folder.wav");
    for (const char *name : {"empty.wav", "text.wav", "noise.flac", "folder.wav"}) {
        SCOPED_TRACE(name);
        // The bad input comes first and a good one follows: the run must keep going and transcribe
        // the second input, yet still end with status 10.
        const run_result r = run({"-m", model->path, "-t", "1", "-bs", "1", "-bo", "1", dir / name, k_wav});
        EXPECT_EQ(r.status, 10) << r.err;
        EXPECT_TRUE(contains(r.err, "error: failed to read audio file '" + (dir / name) + "'\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "main: processing '" + k_wav + "'")) << r.err;
        EXPECT_TRUE(has_timed_line(r.out)) << r.out;
    }
}

TEST_F(CliTranscription, OutputNamesStayWithTheirInputsWhenOneIsMissing) {
    const temp_dir dir("names");
    // The -of values are matched to the inputs in order; the missing middle input keeps its own
    // name "b", so the third input is written to "c", not to "b".
    const run_result r = run({"-m", model->path, "-t", "1", "-bs", "1", "-bo", "1", "-otxt", "-of", dir / "a", "-of",
                              dir / "b", "-of", dir / "c", k_wav, dir / "missing.wav", k_wav});
    // A missing input does not fail the run (status 0), unlike an undecodable one, which gives 10.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "a.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "b.txt")) << "b belongs to the missing input";
    EXPECT_TRUE(std::filesystem::exists(dir / "c.txt"));
}

TEST_F(CliTranscription, ResultsThatCannotBeWrittenFailTheRun) {
    const temp_dir dir("unwritable");
    const std::vector<std::string> base = {"-m", model->path, "-t", "1", "-bs", "1", "-bo", "1"};
    {
        SCOPED_TRACE("missing folder, then a file that is written");
        std::vector<std::string> args = base;
        // The first output base points into folders that do not exist; its write fails, but the
        // second input's file is still written.
        args.insert(args.end(), {"-otxt", "-of", dir / "no/such/folder/x", "-of", dir / "y", k_wav, k_wav});
        const run_result r = run(args);
        EXPECT_EQ(r.status, 10) << r.err;
        EXPECT_TRUE(contains(r.err, "open: failed to open '" + (dir / "no/such/folder/x.txt") + "' for writing\n"));
        EXPECT_TRUE(std::filesystem::exists(dir / "y.txt")) << r.err;
    }
    // Once with only live printing and once with the text result sent to standard output; in both
    // cases /dev/full makes every write to standard output fail.
    for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"-otxt", "-of", "-"}}) {
        SCOPED_TRACE("full standard output " + std::to_string(extra.size()));
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(k_wav);
        // Passing an output path keeps `run` from reading or removing /dev/full.
        const run_result r = run(args, "/dev/null", "/dev/full");
        EXPECT_EQ(r.status, 10) << r.err;
    }
}

TEST_F(CliTranscription, GrammarConstrainsTheTranscript) {
    // Matches a segment whose text, after the mark's two spaces, is only x, y or z up to the line
    // end.
    const std::regex only_xyz(R"(\]  [xyz]*\n)");
    const std::vector<std::string> base    = {"-m", model->path, "-t", "1", k_wav};
    const std::vector<std::string> grammar = {"--grammar", "root ::= [xyz]+", "--grammar-rule", "root"};

    const run_result free = run(base);
    ASSERT_EQ(free.status, 0) << free.err;
    ASSERT_TRUE(has_timed_line(free.out));
    // The control run must not already match, or the constrained run would prove nothing.
    EXPECT_FALSE(std::regex_search(free.out, only_xyz)) << "the control run already spells only x, y and z";

    std::vector<std::string> args = base;
    args.insert(args.end(), grammar.begin(), grammar.end());
    const run_result constrained = run(args);
    ASSERT_EQ(constrained.status, 0) << constrained.err;
    std::istringstream lines(constrained.out);
    int n_lines = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        n_lines++;
        // `getline` strips the newline, which the expression needs, so it is put back.
        EXPECT_TRUE(std::regex_search(line + "\n", only_xyz)) << line;
    }
    EXPECT_GT(n_lines, 0) << constrained.out;

    // A rule whose first step is itself is rejected before transcription, with status 4 and the
    // message about reaching itself.
    const run_result left =
        run({"-m", model->path, "--grammar", "root ::= root [a] | [b]", "--grammar-rule", "root", k_wav});
    EXPECT_EQ(left.status, 4) << left.err;
    EXPECT_TRUE(contains(left.err, "can reach itself without matching a character")) << left.err;
    EXPECT_TRUE(contains(left.err, "error: failed to parse grammar \"root ::= root [a] | [b]\"\n")) << left.err;
}

// Splits a file of NUL-terminated strings.
std::vector<std::string> nul_separated(const std::string &text) {
    // Collects each piece that ends in a NUL; text after the last NUL is dropped. For example
    // "a\0b\0" gives {"a", "b"}.
    std::vector<std::string> parts;
    for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
        parts.push_back(text.substr(at, end - at));
    }
    return parts;
}

// The karaoke script is run by bash with a stand-in ffmpeg that records its arguments: a hostile
// input name must reach ffmpeg as one argument and never run as a command.
TEST_F(CliTranscription, KaraokeScriptTakesHostileNamesAsData) {
    const temp_dir dir("karaoke");
    // The font only has to exist for -fp; its contents are never read as a font here.
    std::ofstream(dir / "font.ttf") << "font";
    std::filesystem::create_directory(dir / "bin");
    // A script named ffmpeg that writes each argument followed by a NUL into $ARGS_FILE; no
    // argument can contain a NUL, so names with spaces or quotes still split exactly.
    std::ofstream(dir / "bin/ffmpeg")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ARGS_FILE\"\n";
    // Owner read, write and execute, so the shell can run the script.
    std::filesystem::permissions(dir / "bin/ffmpeg", std::filesystem::perms::owner_all);
    // Each name holds shell syntax (;, $(), backticks, quotes, a backslash, $HOME, &); if any part
    // were run as a command, a PWNED file would appear in the folder.
    const char *names[] = {"a;touch PWNED;b.wav", "$(touch PWNED).wav", "`touch PWNED`.wav", "it's \"quoted\".wav",
                           "back\\slash $HOME & more.wav"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const std::string input = dir / name;
        std::filesystem::copy_file(k_wav, input, std::filesystem::copy_options::overwrite_existing);
        const run_result r = run(
            {"-m", model->path, "-t", "1", "-bs", "1", "-owts", "-fp", dir / "font.ttf", "-of", dir / "script", input});
        ASSERT_EQ(r.status, 0) << r.err;
        // The script is run from inside the folder so that a relative "touch" would land there,
        // and PATH is put in front so bash finds the recording ffmpeg first.
        const std::string command = "cd '" + dir.path + "' && PATH='" + (dir / "bin") + "':\"$PATH\" ARGS_FILE='" +
                                    (dir / "args") + "' bash script.wts > echoed.txt 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << read_file(dir / "echoed.txt");
        EXPECT_FALSE(std::filesystem::exists(dir / "PWNED"));
        const std::vector<std::string> args = nul_separated(read_file(dir / "args"));
        ASSERT_GE(args.size(), 2u);
        // ffmpeg must receive "-i" and then the input name exactly as given, and the last argument
        // must be that name with ".mp4" added.
        EXPECT_EQ(args[0], "-i");
        EXPECT_EQ(args[1], input);
        EXPECT_EQ(args.back(), input + ".mp4");
        EXPECT_TRUE(contains(read_file(dir / "echoed.txt"), "Your video has been saved to " + input + ".mp4\n"));
        // Removed for each name so that the arguments and the input of one case do not carry over
        // to the next.
        std::filesystem::remove(dir / "args");
        std::filesystem::remove(input);
    }
}

// Without -fp the script uses the system's monospace font: it is written when that font is
// installed, and the run fails when it is not.
TEST_F(CliTranscription, KaraokeScriptWithTheDefaultFont) {
    const temp_dir dir("karaoke-font");
    const run_result r = run({"-m", model->path, "-t", "1", "-bs", "1", "-owts", "-of", dir / "out", k_wav});
    // Chooses the expected outcome by whether that font file is installed on this machine.
    if (std::filesystem::exists("/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf")) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(read_file(dir / "out.wts"), "ffmpeg -i ")) << r.err;
    } else {
        EXPECT_EQ(r.status, 10) << r.err;
        EXPECT_TRUE(contains(r.err, "output_wts: font not found at ")) << r.err;
    }
}

// An offset past the end of the input, even one of days, leaves nothing to transcribe.
TEST_F(CliTranscription, OffsetPastTheEndTranscribesNothing) {
    for (const char *processors : {"1", "2"}) {
        SCOPED_TRACE(processors);
        // 200,000,000 ms is 200,000 s, about 55.6 hours, far beyond the one-second input; this is
        // tried with one and with two processors.
        const run_result r = run({"-m", model->path, "-t", "1", "-p", processors, "-ot", "200000000", k_wav});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(has_timed_line(r.out)) << r.out;
    }
}

// A 16-bit mono WAV file of a rising and falling tone with a silent stretch in the middle.
void write_test_wav(const std::string &path, double seconds) {
    // For 6.24 s: n = 99,840 samples and 199,680 data bytes; the RIFF size counts the 36 header
    // bytes after its own field plus the data.
    const uint32_t rate = 16000, n = (uint32_t)(seconds * rate), bytes = n * 2;
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    f << "RIFF";
    u32(36 + bytes);
    f << "WAVEfmt ";
    // The 16-byte format chunk: PCM (1), one channel, the sample rate, a byte rate of two bytes
    // per sample, a block size of 2 and 16 bits per sample.
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    f << "data";
    u32(bytes);
    for (uint32_t i = 0; i < n; ++i) {
        const double t      = (double)i / rate;
        // Silence from 40% to 60% of the length, which for 6.24 s is 2.496 s to 3.744 s.
        const bool silent   = t > seconds * 0.4 && t < seconds * 0.6;
        // The frequency term 300 + 40t grows with time, and the amplitude of 0.3 keeps samples
        // within about ±9,830 after scaling.
        const double sample = silent ? 0.0 : 0.3 * std::sin(2 * M_PI * (300 + 40 * t) * t);
        u16((uint16_t)(int16_t)(sample * 32767));
    }
}

// Every time the full JSON reports, over runs with several options: segments inside the audio
// range, tokens inside their segments, and no end before its start.
TEST_F(CliTranscription, TimesStayInsideTheAudioAndTheirSegments) {
    const temp_dir dir("times");
    const std::string wav = dir / "talk.wav";
    write_test_wav(wav, 6.24);
    const struct {
        std::vector<std::string> options;
        // Expected ranges follow the options: `-ot 1500 -d 3000` gives 1,500-4,500 ms, and `-d
        // 4000` gives 0-4,000 ms.
        int64_t from_ms, to_ms; // the range the times must stay in
    } cases[] = {
        {{}, 0, 6240},
        {{"-nt"}, 0, 6240},
        {{"-tr"}, 0, 6240},
        {{"-ml", "1", "-sow"}, 0, 6240},
        {{"-ml", "1"}, 0, 6240},
        {{"-ot", "1500", "-d", "3000"}, 1500, 4500},
        {{"-p", "2"}, 0, 6240},
        {{"-p", "2", "-d", "4000"}, 0, 4000},
        {{"-p", "2", "-ot", "1000", "-ml", "3"}, 1000, 6240},
    };
    for (const auto &c : cases) {
        std::string name;
        for (const std::string &o : c.options) name += o + " ";
        SCOPED_TRACE(name);
        std::vector<std::string> args = {"-m", model->path, "-t", "1", "-bs", "1", "-ojf", "-of", dir / "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(wav);
        const run_result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json doc = nlohmann::json::parse(read_file(dir / "out.json"));
        int n_tokens             = 0;
        for (const auto &segment : doc.at("transcription")) {
            const int64_t s0 = segment.at("offsets").at("from"), s1 = segment.at("offsets").at("to");
            EXPECT_LE(c.from_ms, s0) << segment.dump();
            EXPECT_LE(s0, s1) << segment.dump();
            EXPECT_LE(s1, c.to_ms) << segment.dump();
            for (const auto &token : segment.at("tokens")) {
                // Tokens reported without offsets are skipped; only those with times must lie
                // inside their segment.
                if (!token.contains("offsets")) continue;
                const int64_t t0 = token.at("offsets").at("from"), t1 = token.at("offsets").at("to");
                EXPECT_LE(s0, t0) << token.dump() << " in " << s0 << "-" << s1;
                EXPECT_LE(t0, t1) << token.dump();
                EXPECT_LE(t1, s1) << token.dump() << " in " << s0 << "-" << s1;
                n_tokens++;
            }
        }
        // Each case must report at least one timed token, so the checks cannot pass on an empty
        // transcript.
        EXPECT_GT(n_tokens, 0) << r.out;
    }
}

} // namespace
