// convert-checkpoint-test.cpp: tools/convert-checkpoint on synthetic checkpoints (random small
// weights, real-size vocabularies) in both published layouts. The engine's logits on a converted
// file must equal the reference's computed straight from the checkpoint's tensors; both layouts
// of the same weights must give the same bytes; the converted vocabulary must give back a
// multilingual text that the rank file's own BPE encoded.
#include "reference-runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string CONVERTER = std::string(SORVAN_SOURCE_DIR) + "/tools/convert-checkpoint";
const std::string MAKER     = std::string(SORVAN_SOURCE_DIR) + "/tests/convert/make_checkpoint.py";
const std::string QUANTIZER = std::string(SORVAN_BIN_DIR) + "/sorvan-quantize";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folder of one synthetic checkpoint (both layouts, rank file, text), made once per process.
std::string checkpoint(int n_mels, int n_vocab) {
    static std::map<std::string, std::string> made;
    const std::string key = std::to_string(n_mels) + "-" + std::to_string(n_vocab);
    if (made.count(key)) return made[key];
    const std::string dir = reference::temp_dir() + "/checkpoint-" + key;
    const std::string cmd = reference::PYTHON + " " + MAKER + " " + dir + " --n-mels " + std::to_string(n_mels) +
                            " --n-vocab " + std::to_string(n_vocab);
    if (std::system(cmd.c_str()) != 0) return "";
    return made[key] = dir;
}

// Converts input (a PyTorch file with the folder's rank file, or the transformers folder) to out.
bool convert(const std::string &input, const std::string &out, const std::string &type, const std::string &ranks) {
    const std::string cmd = reference::PYTHON + " " + CONVERTER + " " + input + " " + out + " --type " + type +
                            " --quantize-tool " + QUANTIZER + (ranks.empty() ? "" : " --vocab " + ranks);
    return std::system(cmd.c_str()) == 0;
}

struct conversion_case {
    int n_mels, n_vocab;
    const char *type;
    double tolerance; // largest logit error of a row relative to the row's largest reference logit
    double kl;        // largest KL divergence of a row
};

// The reference stores each checkpoint tensor as the file does (binary16 rounding, its own Q8_0
// blocks) and rounds where the engine rounds, so what is left is f32 accumulation order (measured
// 1.3e-4 of the row's largest logit with F32 weights, 5.2e-4 with F16, 1.0e-2 with Q8_0), and for
// Q8_0 activations that cross a rounding step (the agreement test's tolerances per type). A
// transposed or misnamed tensor gives errors of order one.
const conversion_case CASES[] = {
    {80, 51865, "f32", 1e-3, 1e-8}, {80, 51865, "f16", 5e-3, 1e-5},  {80, 51865, "q8_0", 3e-2, 1e-3},
    {80, 51864, "f16", 5e-3, 1e-5}, {128, 51866, "f16", 5e-3, 1e-5},
};

// The rank file's own BPE encoded a multilingual text (in the maker); the converted vocabulary
// must give its bytes back for those ids, and the engine's tokenizer must round-trip it.
void expect_vocabulary_round_trip(sorvan_context *ctx, const std::string &dir) {
    const std::string text = slurp(dir + "/text.txt");
    std::istringstream ids(slurp(dir + "/bpe.txt"));
    std::vector<sorvan_token> bpe;
    for (sorvan_token id; ids >> id;) bpe.push_back(id);
    ASSERT_GT(bpe.size(), 20u);
    std::string decoded;
    for (sorvan_token id : bpe) {
        ASSERT_LT(id, sorvan_token_eot(ctx));
        decoded += sorvan_token_to_str(ctx, id);
    }
    EXPECT_EQ(decoded, text);

    const int n = sorvan_token_count(ctx, text.c_str());
    ASSERT_GT(n, 0);
    std::vector<sorvan_token> mine(n);
    ASSERT_EQ(sorvan_tokenize(ctx, text.c_str(), mine.data(), n), n);
    std::string back;
    for (sorvan_token id : mine) back += sorvan_token_to_str(ctx, id);
    EXPECT_EQ(back, text);
}

// Converts the PyTorch layout and the transformers layout of one checkpoint; the engine runs on
// the first, and the second must be byte for byte the same file.
class ConvertedCheckpoint : public ::testing::TestWithParam<conversion_case> {
  protected:
    std::string dir, model;

    void SetUp() override {
        if (!reference::engine_available()) GTEST_SKIP() << "no CPU backend with every operation, or no python";
        const conversion_case &c = GetParam();
        dir                      = checkpoint(c.n_mels, c.n_vocab);
        ASSERT_FALSE(dir.empty()) << "the synthetic checkpoint could not be made";
        model                     = dir + "/converted-" + c.type + ".bin";
        const std::string from_hf = dir + "/converted-hf-" + c.type + ".bin";
        ASSERT_TRUE(convert(dir + "/model.pt", model, c.type, dir + "/ranks.tiktoken"));
        ASSERT_TRUE(convert(dir + "/hf", from_hf, c.type, ""));
        const std::string a = slurp(model), b = slurp(from_hf);
        EXPECT_GT(a.size(), 1000000u);
        EXPECT_TRUE(a == b) << "the two layouts differ: sizes " << a.size() << " and " << b.size();
    }
};

// The engine decodes a prompt and then one token per step; the reference decodes the same groups
// from the checkpoint's tensors, and the last row of each group must agree. The vocabulary must
// round-trip the maker's text.
TEST_P(ConvertedCheckpoint, LogitsAndVocabularyMatchTheCheckpoint) {
    const conversion_case &c = GetParam();
    reference::engine eng(model, false);
    ASSERT_NE(eng.ctx, nullptr);
    sorvan_context *ctx = eng.ctx;
    EXPECT_EQ(sorvan_model_n_mels(ctx), c.n_mels);
    EXPECT_EQ(sorvan_n_vocab(ctx), c.n_vocab);
    EXPECT_EQ(sorvan_is_multilingual(ctx), c.n_vocab > 51864 ? 1 : 0);
    expect_vocabulary_round_trip(ctx, dir);

    const std::vector<float> pcm = reference::test_signal(3 * SORVAN_SAMPLE_RATE);
    ASSERT_EQ(sorvan_pcm_to_mel_with_state(ctx, &eng.state(), pcm.data(), (int)pcm.size(), 2), 0);
    const std::string mel = dir + "/mel-" + c.type + ".f32";
    const int n_frames    = eng.write_mel(mel);
    ASSERT_EQ(sorvan_encode_with_state(ctx, &eng.state(), 0, 2), 0);

    const int n_vocab                                   = sorvan_n_vocab(ctx);
    const std::vector<std::vector<sorvan_token>> groups = {
        {sorvan_token_sot(ctx), sorvan_token_lang(ctx, 0), sorvan_token_transcribe(ctx)},
        {440},
        {1700},
        {sorvan_token_beg(ctx) + 7}};
    std::vector<std::vector<float>> rows;
    std::string token_groups;
    int n_past = 0;
    for (const auto &g : groups) {
        ASSERT_EQ(sorvan_decode_with_state(ctx, &eng.state(), g.data(), (int)g.size(), n_past, 2), 0);
        const float *last = sorvan_get_logits_from_state(&eng.state()) + (g.size() - 1) * n_vocab;
        rows.emplace_back(last, last + n_vocab);
        n_past += (int)g.size();
        std::string part;
        for (sorvan_token t : g) part += (part.empty() ? "" : ",") + std::to_string(t);
        token_groups += (token_groups.empty() ? "" : ";") + part;
    }

    const std::string out = dir + "/logits-" + c.type + ".f32";
    ASSERT_TRUE(reference::run("decode --checkpoint " + dir + "/model.pt --ftype " + c.type + " --mel " + mel +
                               " --mel-frames " + std::to_string(n_frames) + " --engine-precision --tokens \"" +
                               token_groups + "\" --out " + out));
    const std::vector<float> want = reference::read_floats(out);
    ASSERT_EQ(want.size(), (size_t)n_past * n_vocab);
    size_t end = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE("group " + std::to_string(i));
        end += groups[i].size();
        const std::vector<float> b(want.begin() + (end - 1) * n_vocab, want.begin() + end * n_vocab);
        const double error = reference::relative_max_error(rows[i], b);
        const double kl    = reference::kl_divergence(b.data(), rows[i].data(), n_vocab);
        printf("%s, %d bands, %d tokens, group %zu: relative error %.3g, KL %.3g\n", c.type, c.n_mels, c.n_vocab, i,
               error, kl);
        EXPECT_LT(error, c.tolerance);
        EXPECT_LT(kl, c.kl);
    }
}

INSTANTIATE_TEST_SUITE_P(Synthetic, ConvertedCheckpoint, ::testing::ValuesIn(CASES), [](const auto &info) {
    return std::string(info.param.type) + "_" + std::to_string(info.param.n_mels) + "_" +
           std::to_string(info.param.n_vocab);
});

} // namespace
