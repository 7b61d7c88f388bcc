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

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string k_program = std::string(SORVAN_BIN_DIR) + "/sorvan-cli";
const std::string k_wav     = std::string(SORVAN_TEST_DATA_DIR) + "/audio/tone-440-mono-16k.wav";
const std::string k_writer  = std::string(SORVAN_BIN_DIR) + "/sorvan-model-writer";

struct run_result {
    int status = -1;
    std::string out, err;
};

std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs sorvan-cli with `args`, standard input from /dev/null, and collects
// its exit status and both output streams. The capture files carry the test
// process's id (CTest runs these tests as parallel processes) and are
// removed once read.
run_result run(const std::vector<std::string> &args) {
    const std::string stem     = ::testing::TempDir() + "sorvan-cli-" + std::to_string(getpid());
    const std::string out_path = stem + ".out";
    const std::string err_path = stem + ".err";
    const pid_t pid            = fork();
    if (pid == 0) {
        const int in  = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char *> argv = {const_cast<char *>(k_program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        unsetenv("SORVAN_ARG_DEVICE");
        execv(k_program.c_str(), argv.data());
        _exit(127);
    }
    run_result r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out    = read_file(out_path);
    r.err    = read_file(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return r;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST(CliProgram, Help) {
    const run_result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("\nusage: " + k_program + " [options] file0 file1 ...\n", 0), 0u) << r.err;
    EXPECT_TRUE(contains(r.err, "\nVoice Activity Detection (VAD) options:\n"));
}

struct program_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message; // expected somewhere in standard error
    bool usage;          // whether the usage screen follows
};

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
    for (const program_case &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(contains(r.err, "\nusage: "), c.usage) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliProgram, NoPrintsSilencesTheLibraryLog) {
    const run_result loud = run({"-m", "/nonexistent/model.bin", k_wav});
    EXPECT_TRUE(contains(loud.err, "/nonexistent/model.bin'\n")) << loud.err; // the loader names the file

    const run_result quiet = run({"-np", "-m", "/nonexistent/model.bin", k_wav});
    EXPECT_EQ(quiet.status, 3);
    EXPECT_EQ(quiet.err, "error: failed to initialize sorvan context\n");
}

TEST(CliProgram, ResponseFile) {
    const std::string path = ::testing::TempDir() + "sorvan-cli-args-" + std::to_string(getpid()) + ".txt";
    std::ofstream(path) << "-m\n/nonexistent/model.bin\n-l\nDE\n" << k_wav << "\n";
    const run_result r = run({"@" + path});
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "error: failed to initialize sorvan context\n")) << r.err;
}

// A small model with random weights, written for the steps that follow loading, removed afterwards;
// shape holds further writer options.
struct small_model {
    const std::string path = ::testing::TempDir() + "sorvan-cli-model-" + std::to_string(getpid()) + ".bin";

    explicit small_model(const std::string &shape = "") {
        const std::string command =
            "'" + k_writer + "' -o '" + path + "' --audio-ctx 64 --text-ctx 32 --seed 5 " + shape + " > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    ~small_model() { unlink(path.c_str()); }
};

TEST(CliProgram, GrammarStep) {
    const small_model model;
    const run_result bad = run({"-m", model.path, "--grammar", "root ::= [", k_wav});
    EXPECT_EQ(bad.status, 4) << bad.err;
    EXPECT_TRUE(contains(bad.err,
                         "parse: error parsing grammar: unexpected end of input\n"
                         "error: failed to parse grammar \"root ::= [\"\n"))
        << bad.err;

    const run_result empty = run({"-m", model.path, "--grammar", "# no rules", k_wav});
    EXPECT_EQ(empty.status, 4) << empty.err;
    EXPECT_TRUE(contains(empty.err, "error: failed to parse grammar \"# no rules\"\n")) << empty.err;

    const run_result good = run({"-m", model.path, "--grammar", "root ::= \"yes\" | \"no\"", k_wav});
    EXPECT_NE(good.status, 4) << good.err;
    EXPECT_TRUE(contains(good.err, "main: grammar:\nroot ::= [y] [e] [s] | [n] [o] \n\n")) << good.err;
}

// Transcriptions with the small model. Its transcripts are noise; their form is what is checked.
class CliTranscription : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { model = new small_model; }
    static void TearDownTestSuite() { delete model; }

    static const small_model *model;
};
const small_model *CliTranscription::model = nullptr;

TEST_F(CliTranscription, PrintsTimedSegmentsThenTimings) {
    const run_result r = run({"-m", model->path, "-t", "1", "-bs", "1", "-bo", "1", k_wav});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "\nsystem_info: n_threads = 1 / ")) << r.err;
    EXPECT_TRUE(contains(r.err, "main: processing '" + k_wav + "' (")) << r.err;
    EXPECT_TRUE(contains(r.err, "sorvan_print_timings:    total time = ")) << r.err;
    const std::regex timed(R"(\[\d\d:\d\d:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3}\]  .*)");
    std::istringstream lines(r.out);
    int n_timed = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        EXPECT_TRUE(std::regex_match(line, timed)) << line;
        n_timed++;
    }
    EXPECT_GT(n_timed, 0) << "the model's noise still makes a segment";
}

TEST_F(CliTranscription, NoPrintsLeavesOnlyTheTranscript) {
    const run_result r = run({"-np", "-m", model->path, "-t", "1", "-bs", "1", "-bo", "1", k_wav});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(CliTranscription, InvalidSuppressionExpressionFailsTheFile) {
    const run_result r = run({"--suppress-regex", "([a-z", "-m", model->path, "-t", "1", k_wav});
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_TRUE(contains(r.err, "error: ")) << r.err;
    EXPECT_TRUE(contains(r.err, k_program + ": failed to process audio\n")) << r.err;
}

TEST_F(CliTranscription, DetectLanguageOnly) {
    const run_result r = run({"-dl", "-m", model->path, "-t", "1", k_wav});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "sorvan_full_with_state: auto-detected language: ")) << r.err;
    EXPECT_EQ(r.out, "");
}

// Live segment lines "[t0 --> t1]  text\n" cut into their times and texts.
struct printed_segment {
    std::string t0, t1, text;
};

std::vector<printed_segment> printed_segments(const std::string &out) {
    const std::regex mark(R"(\[(\d\d:\d\d:\d\d\.\d{3}) --> (\d\d:\d\d:\d\d\.\d{3})\]  )");
    std::vector<printed_segment> segments;
    std::vector<size_t> ends;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), mark); it != std::sregex_iterator(); ++it) {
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

std::string with_comma(std::string timestamp) {
    timestamp[8] = ',';
    return timestamp;
}

TEST_F(CliTranscription, WritesTheResultFilesOfTheOutputBase) {
    const std::string base = ::testing::TempDir() + "sorvan-cli-result-" + std::to_string(getpid());
    const run_result r =
        run({"-m", model->path, "-t", "1", "-bs", "1", "-bo", "1", "-otxt", "-osrt", "-on", "4", "-of", base, k_wav});
    const std::string text = read_file(base + ".txt");
    const std::string srt  = read_file(base + ".srt");
    std::remove((base + ".txt").c_str());
    std::remove((base + ".srt").c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(
        r.err, "output_txt: saving output to '" + base + ".txt'\noutput_srt: saving output to '" + base + ".srt'\n"))
        << r.err;

    // Both files hold the segments printed live, the SubRip cues numbered after -on.
    const std::vector<printed_segment> segments = printed_segments(r.out);
    ASSERT_GT(segments.size(), 0u) << r.out;
    std::string expected_text, expected_srt;
    for (size_t i = 0; i < segments.size(); ++i) {
        expected_text += segments[i].text + "\n";
        expected_srt += std::to_string(i + 5) + "\n" + with_comma(segments[i].t0) + " --> " +
                        with_comma(segments[i].t1) + "\n" + segments[i].text + "\n\n";
    }
    EXPECT_EQ(text, expected_text);
    EXPECT_EQ(srt, expected_srt);
}

TEST_F(CliTranscription, StandardOutputTakesOneResultFormat) {
    const run_result r =
        run({"-m", model->path, "-t", "1", "-bs", "1", "-bo", "1", "-otxt", "-osrt", "-of", "-", k_wav});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "warning: Not appending multiple file formats to stdout\n")) << r.err;
    EXPECT_FALSE(contains(r.out, " --> ")) << "no live printing and no SubRip cues: " << r.out;
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
}

// With --dtw and the tiny preset on a model of the tiny layout (4 text layers of 6 heads), the
// full JSON gives every text token an alignment time inside the one-second input and every other
// token -1. Flash attention, the default, switches alignment off.
TEST(CliProgram, AlignmentPresetGivesTokenTimes) {
    const small_model model("--text-layer 4 --text-head 6 --text-state 96 --audio-state 96 --audio-head 6");
    const int token_eot = 50257; // of the multilingual vocabulary the writer makes
    struct dtw_case {
        const char *name;
        std::vector<std::string> options;
        bool timed;
    };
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
        const std::string json = read_file(base + ".json");
        std::remove((base + ".json").c_str());
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json doc = nlohmann::json::parse(json);
        int n_text               = 0;
        for (const auto &segment : doc.at("transcription")) {
            for (const auto &token : segment.at("tokens")) {
                const double t_dtw = token.at("t_dtw").get<double>();
                if (c.timed && token.at("id").get<int>() < token_eot) {
                    n_text++;
                    EXPECT_GE(t_dtw, 0);
                    EXPECT_LE(t_dtw, 98) << "within the input's 100 frames";
                } else {
                    EXPECT_EQ(t_dtw, -1);
                }
            }
        }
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
        EXPECT_TRUE(model_file_save(m.serialize(), path, error)) << error;
    }
    ~vad_file() { unlink(path.c_str()); }
};

TEST_F(CliTranscription, VoiceActivityDetection) {
    {
        const vad_file speech(1000.0f);
        const run_result r = run({"--vad", "-vm", speech.path, "-vt", "0.6", "-m", model->path, "-t", "1", k_wav});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "sorvan_full: VAD is enabled, processing speech segments only\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "sorvan_vad: detected 1 speech segments\n")) << r.err;
        EXPECT_TRUE(contains(r.out, " --> ")) << r.out;
    }
    {
        const vad_file silence(-1000.0f);
        const run_result r = run({"--vad", "-vm", silence.path, "-m", model->path, "-t", "1", k_wav});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.out, " --> ")) << "no speech, no segment: " << r.out;
    }
    const run_result missing = run({"--vad", "-vm", "/nonexistent/vad.bin", "-m", model->path, "-t", "1", k_wav});
    EXPECT_EQ(missing.status, 10) << missing.err;
    EXPECT_TRUE(contains(missing.err, "sorvan_vad: failed to initialize VAD context\n")) << missing.err;
    EXPECT_TRUE(contains(missing.err, k_program + ": failed to process audio\n")) << missing.err;
}

// The shipped demo and voice activity models on the spoken sample twice, after 8 s of silence and
// with 10 s of silence between: only the speech is transcribed, and the printed times are those of
// the input file.
TEST(CliShippedModels, VoiceActivityKeepsOnlyTheSpeechAndMapsTimesBack) {
    if (!shipped::readable(shipped::VAD_MODEL)) {
        if (shipped::required()) FAIL() << shipped::VAD_MODEL << " is missing: scripts/setup runs models/fetch-vad";
        GTEST_SKIP() << shipped::VAD_MODEL << " is missing: run models/fetch-vad";
    }
    const std::string sample = std::string(SORVAN_SOURCE_DIR) + "/samples/speech-en.wav";
    const std::string wav    = ::testing::TempDir() + "sorvan-cli-long-" + std::to_string(getpid()) + ".wav";
    const double lead = 8.0, gap = 10.0, speech = 6.242; // the sample lasts 6.242 s
    const std::string command = "sox '" + sample + "' '" + sample + "' '" + wav + "' pad " + std::to_string(lead) +
                                "@0 " + std::to_string(gap) + "@" + std::to_string(speech) + " 4";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const run_result r = run({"-m", shipped::DEMO_MODEL, "--vad", "-vm", shipped::VAD_MODEL, "-t", "2", wav});
    unlink(wav.c_str());
    ASSERT_EQ(r.status, 0) << r.err;

    // The model's speech segments lie inside the two spoken parts and cover most of each.
    const std::pair<double, double> spoken[2] = {{lead, lead + speech}, {lead + speech + gap, lead + 2 * speech + gap}};
    const std::regex vad_line(R"(VAD segment \d+: start = ([\d.]+), end = ([\d.]+))");
    double covered[2] = {0.0, 0.0};
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), vad_line); it != std::sregex_iterator(); ++it) {
        const double t0 = std::stod((*it)[1]), t1 = std::stod((*it)[2]);
        const int part = t0 < spoken[1].first - 1.0 ? 0 : 1;
        EXPECT_GE(t0, spoken[part].first - 0.1) << it->str();
        EXPECT_LE(t1, spoken[part].second + 0.1) << it->str();
        covered[part] += t1 - t0;
    }
    EXPECT_GT(covered[0], 0.8 * speech) << r.err;
    EXPECT_GT(covered[1], 0.8 * speech) << r.err;

    // The transcript starts where the speech starts, not at the reduced audio's 0, reaches into
    // the second spoken part, and both parts are heard ("work" is the sample's second word).
    auto seconds = [](const std::string &t) {
        return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stod(t.substr(6));
    };
    const std::vector<printed_segment> segments = printed_segments(r.out);
    ASSERT_FALSE(segments.empty()) << r.out;
    EXPECT_NEAR(seconds(segments.front().t0), lead, 0.2) << r.out;
    EXPECT_GT(seconds(segments.back().t1), spoken[1].first) << r.out;
    EXPECT_LE(seconds(segments.back().t1), spoken[1].second + 0.2) << r.out;
    std::string text;
    for (const printed_segment &s : segments) text += s.text;
    size_t works = 0;
    for (size_t at = text.find("work"); at != std::string::npos; at = text.find("work", at + 1)) ++works;
    EXPECT_EQ(works, 2u) << r.out;
}

} // namespace
