// cli-checks-test.cpp: the start-up checks of sorvan-cli, in their order.
#include "cli-checks.h"
#include "cli-params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// These data files must exist under SORVAN_TEST_DATA_DIR, while k_gone names a path that must not.
const std::string k_wav   = std::string(SORVAN_TEST_DATA_DIR) + "/audio/tone-440-mono-16k.wav";
const std::string k_flac  = std::string(SORVAN_TEST_DATA_DIR) + "/audio/tones-440-1000-stereo-44k.flac";
const std::string k_gone  = "/nonexistent/missing.wav";
// The language callback knows only "en" and "de"; the checks accept "auto" without asking it, as
// the Language test shows.
const auto k_known        = [](const std::string &lang) { return lang == "en" || lang == "de"; };
// Start of the usage text that follows the no-input, language and diarize errors.
const std::string k_usage = "\nusage: sorvan-cli [options]";

// Every check runs as program "sorvan-cli" with the same language callback.
std::optional<int> check(sorvan_params &params, std::string &diagnostics) {
    return sorvan_params_check("sorvan-cli", params, k_known, diagnostics);
}

// "-" for standard input passes without a file check, and the input list is left as given.
TEST(CliChecks, ExistingInputsAndStandardInputPass) {
    sorvan_params params = sorvan_params_default();
    params.input_files   = {k_wav, "-", k_flac};
    std::string diagnostics;
    EXPECT_EQ(check(params, diagnostics), std::nullopt);
    EXPECT_EQ(params.input_files, (std::vector<std::string>{k_wav, "-", k_flac}));
    EXPECT_EQ(diagnostics, "");
}

// A missing input takes its own output name along, so each later input keeps the name given for it.
TEST(CliChecks, MissingInputIsDroppedWithItsOutputName) {
    const struct {
        std::vector<std::string> names, kept;
    } cases[] = {
        {{"a", "b", "c"}, {"a", "c"}},
        {{"a", "b"}, {"a"}},
        {{"a"}, {"a"}},
        {{"a", "b", "c", "d"}, {"a", "c", "d"}}, // names beyond the inputs stay
    };
    for (const auto &c : cases) {
        sorvan_params params = sorvan_params_default();
        params.input_files   = {k_wav, k_gone, k_flac};
        params.output_names  = c.names;
        std::string diagnostics;
        EXPECT_EQ(check(params, diagnostics), std::nullopt);
        EXPECT_EQ(params.input_files, (std::vector<std::string>{k_wav, k_flac}));
        EXPECT_EQ(params.output_names, c.kept);
        EXPECT_EQ(diagnostics, "error: input file not found '" + k_gone + "'\n");
    }
}

// An empty list, a list whose only input is missing and a list holding an empty name all leave no
// input and end with status 2.
TEST(CliChecks, NoInputLeftEndsWithStatus2AndTheUsage) {
    for (const std::vector<std::string> &inputs : {std::vector<std::string>{}, {k_gone}, {""}}) {
        sorvan_params params = sorvan_params_default();
        params.input_files   = inputs;
        std::string diagnostics;
        EXPECT_EQ(check(params, diagnostics), 2);
        const size_t at = diagnostics.find("error: no input files specified\n");
        ASSERT_NE(at, std::string::npos) << diagnostics;
        // 32 is the length of the no-input message, so the usage must follow it directly.
        EXPECT_EQ(diagnostics.compare(at + 32, k_usage.size(), k_usage), 0) << diagnostics;
    }
}

// An unknown or empty language ends the run with status 0 after the error and the usage, while
// "auto" and a known code let it go on silently.
TEST(CliChecks, Language) {
    const struct {
        const char *language;
        std::optional<int> status;
    } cases[] = {{"auto", std::nullopt}, {"de", std::nullopt}, {"xx", 0}, {"", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        sorvan_params params = sorvan_params_default();
        params.input_files   = {k_wav};
        params.language      = c.language;
        std::string diagnostics;
        EXPECT_EQ(check(params, diagnostics), c.status);
        if (c.status) {
            const std::string message = std::string("error: unknown language '") + c.language + "'\n";
            EXPECT_EQ(diagnostics.substr(0, message.size() + k_usage.size()), message + k_usage);
        } else {
            EXPECT_EQ(diagnostics, "");
        }
    }
}

TEST(CliChecks, DiarizeWithTinydiarize) {
    sorvan_params params = sorvan_params_default();
    params.input_files   = {k_wav};
    params.diarize = params.tinydiarize = true;
    std::string diagnostics;
    // The conflict also ends with status 0, with the usage right after the message.
    EXPECT_EQ(check(params, diagnostics), 0);
    const std::string message = "error: cannot use both --diarize and --tinydiarize\n";
    EXPECT_EQ(diagnostics.substr(0, message.size() + k_usage.size()), message + k_usage);
}

// The missing input is reported first and its status 2 stops the checks before the language; once
// the input exists, the language error stops them before the diarize conflict.
TEST(CliChecks, OrderMissingInputBeforeLanguageBeforeDiarize) {
    sorvan_params params = sorvan_params_default();
    params.input_files   = {k_gone};
    params.language      = "xx";
    params.diarize = params.tinydiarize = true;
    std::string diagnostics;
    EXPECT_EQ(check(params, diagnostics), 2);
    EXPECT_EQ(diagnostics.find("unknown language"), std::string::npos);

    params.input_files = {k_wav};
    diagnostics.clear();
    EXPECT_EQ(check(params, diagnostics), 0);
    EXPECT_NE(diagnostics.find("error: unknown language 'xx'"), std::string::npos);
    EXPECT_EQ(diagnostics.find("--tinydiarize\n"), std::string::npos);
}

TEST(CliChecks, FileExists) {
    EXPECT_TRUE(is_file_exist(k_wav));
    EXPECT_FALSE(is_file_exist(k_gone));
    // An empty path counts as not existing.
    EXPECT_FALSE(is_file_exist(""));
}

} // namespace
