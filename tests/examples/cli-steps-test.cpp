// cli-steps-test.cpp: per-file steps of the sorvan-cli run loop that need no model.
#include "cli-params.h"
#include "cli-steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Output names are paired with inputs by index. An empty name, or an index beyond the list (3
// here, with only three names), falls back to the input path itself.
TEST(CliOutputBase, PairsOutputNamesWithInputsByPosition) {
    sorvan_params params = sorvan_params_default();
    params.input_files   = {"x.wav", "y.wav", "z.wav", "-"};
    params.output_names  = {"a", "", "c"};
    EXPECT_EQ(cli_output_base(params, 0), "a");
    EXPECT_EQ(cli_output_base(params, 1), "y.wav"); // an empty name falls back to the input
    EXPECT_EQ(cli_output_base(params, 2), "c");
    EXPECT_EQ(cli_output_base(params, 3), "-"); // standard input with no name writes to standard output
}

// Standard output carries results only when some format is asked for; otherwise the transcript
// is printed live there, for standard input as for any file.
TEST(CliOutputBase, ResultsGoToStandardOutputOnlyWhenAFormatIsAskedFor) {
    // Only the row with an explicit "-of -" and no format expects this warning.
    const std::string warning = "warning: '--output-file -' used without any other '--output-*'\n";
    // Each row gives the inputs, the output names and whether text output is on, plus the three
    // expected answers for file 0.
    const struct {
        const char *name;
        std::vector<std::string> inputs, names;
        bool text;
        bool to_stdout;
        std::string warns;
    } cases[] = {
        {"standard input, no format", {"-"}, {}, false, false, ""},
        {"standard input, text", {"-"}, {}, true, true, ""},
        {"explicit -of -, no format", {"x.wav"}, {"-"}, false, false, warning},
        {"explicit -of -, text", {"x.wav"}, {"-"}, true, true, ""},
        {"a file, text", {"x.wav"}, {}, true, false, ""},
    };
    // In these rows cli_wants_results simply follows output_txt. Standard output gets results only
    // when file 0 is "-" or named "-" and text is asked for; a named file with text never goes
    // there.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sorvan_params params = sorvan_params_default();
        params.input_files   = c.inputs;
        params.output_names  = c.names;
        params.output_txt    = c.text;
        EXPECT_EQ(cli_wants_results(params), c.text);
        EXPECT_EQ(cli_results_to_stdout(params, 0), c.to_stdout);
        EXPECT_EQ(cli_stdout_warning(params, 0), c.warns);
    }
}

TEST(CliAdjustForModel, Table) {
    // Written once per call, and only when an option actually had to be dropped.
    const std::string warning = "main: WARNING: model is not multilingual, ignoring language and translation options\n";
    const struct {
        const char *name;
        bool multilingual;
        const char *language;
        bool translate, detect;
        const char *want_language;
        bool want_translate;
        bool warns;
    } cases[] = {
        {"English model, English", false, "en", false, false, "en", false, false},
        {"English model, German", false, "de", false, false, "en", false, true},
        {"English model, translation", false, "en", true, false, "en", false, true},
        {"English model, auto", false, "auto", false, false, "en", false, true},
        {"English model, detect", false, "en", false, true, "auto", false, false},
        {"multilingual model keeps German", true, "de", true, false, "de", true, false},
        {"multilingual model, detect", true, "de", false, true, "auto", false, false},
    };
    // For a model that is not multilingual the language is forced to "en" and translation off,
    // with a warning if either was set otherwise ("auto" counts). detect_language replaces the
    // language with "auto" on both model kinds, with no warning.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sorvan_params params   = sorvan_params_default();
        params.language        = c.language;
        params.translate       = c.translate;
        params.detect_language = c.detect;
        std::string diagnostics;
        cli_adjust_for_model(params, c.multilingual, diagnostics);
        EXPECT_EQ(params.language, c.want_language);
        EXPECT_EQ(params.translate, c.want_translate);
        EXPECT_EQ(diagnostics, c.warns ? warning : "");
    }
}

// The duration comes from the sample count at 16 kHz: 24000 samples give 1.5 sec. The 8 appears as
// "n_threads = 8 / 8" ahead of the system info text, while 4 and 2 report the thread and processor
// options.
TEST(CliProcessingText, DefaultsAndVariants) {
    sorvan_params params = sorvan_params_default();
    params.threads       = 4;
    params.processors    = 2;
    EXPECT_EQ(cli_processing_text(params, "talk.wav", 24000, 8, "SORVAN : COREML = 0 | "),
              "\nsystem_info: n_threads = 8 / 8 | SORVAN : COREML = 0 | \n\n"
              "main: processing 'talk.wav' (24000 samples, 1.5 sec), 4 threads, 2 processors, 5 beams + best of 5, "
              "lang = en, task = transcribe, timestamps = 1 ...\n\n");

    // Translation, tinydiarize and no_timestamps change the task, add "tdrz = 1" and print
    // "timestamps = 0"; print_colors adds the color legend line.
    params.translate       = true;
    params.tinydiarize     = true;
    params.no_timestamps   = true;
    params.print_colors    = true;
    const std::string text = cli_processing_text(params, "-", 16000, 2, "");
    EXPECT_NE(text.find("task = translate, tdrz = 1, timestamps = 0 ...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("main: color scheme: red (low confidence), yellow (medium), green (high confidence)\n\n"),
              std::string::npos);

    // With colors off, print_confidence prints its own legend line instead, and a count of 0
    // samples is still accepted.
    params.print_colors     = false;
    params.print_confidence = true;
    EXPECT_NE(cli_processing_text(params, "-", 0, 2, "")
                  .find("main: confidence: highlighted (low confidence), underlined (medium), dim (high confidence)\n"),
              std::string::npos);
}

} // namespace
