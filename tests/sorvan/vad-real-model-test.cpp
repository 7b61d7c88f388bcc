// vad-real-model-test.cpp: the converted real voice activity model (models/silero-vad-v5.bin)
// against two peers on recorded-like audio (espeak-ng speech with silences, noise, silence): ONNX
// Runtime running the original ONNX file, and the independent numpy reference reading the
// converted file. Every window is compared, so the LSTM state carried from window to window is
// covered.
#include "common-audio.h"
#include "reference-runner.h"
#include "shipped-models.h"
#include "sorvan-vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string SAMPLE     = std::string(SORVAN_SOURCE_DIR) + "/samples/speech-en.wav";
const std::string ONNX_PEER  = std::string(SORVAN_SOURCE_DIR) + "/tests/tooling/vad-onnx-probs.js";
const std::string ORT_MODULE = std::string(SORVAN_SOURCE_DIR) + "/tests/tooling/node_modules/onnxruntime-node";
const std::string VAD_REF    = std::string(SORVAN_SOURCE_DIR) + "/tools/reference/sorvan_vad_ref.py";

// The file stores the Fourier basis and the kernels in binary16 and the engine rounds the
// convolutions' inputs to binary16, as the numpy reference does in engine precision: against it
// only f32 accumulation order is left. ONNX Runtime computes everything in f32 from the original
// weights, which moves a probability by up to a few 1e-3 (measured 2.3e-3 on speech); a wrong
// gate order or a misplaced weight moves it by tenths.
constexpr double REFERENCE_TOLERANCE = 1e-4;
constexpr double ONNX_TOLERANCE      = 5e-3;
constexpr double ONNX_MEAN_TOLERANCE = 5e-4;

// Speech, a long silence, quiet and loud noise, speech again and a silent tail.
std::vector<float> recorded_like_audio() {
    std::vector<float> speech;
    std::vector<std::vector<float>> stereo;
    EXPECT_TRUE(read_audio_data(SAMPLE, speech, stereo, false));
    std::vector<float> audio;
    std::mt19937 rng(7);
    auto silence = [&](double s) { audio.insert(audio.end(), (size_t)(s * SORVAN_SAMPLE_RATE), 0.0f); };
    auto noise   = [&](double s, float amplitude) {
        std::normal_distribution<float> dist(0.0f, amplitude);
        for (size_t i = 0; i < (size_t)(s * SORVAN_SAMPLE_RATE); ++i) audio.push_back(dist(rng));
    };
    silence(0.5);
    audio.insert(audio.end(), speech.begin(), speech.end());
    silence(3.0);
    noise(1.5, 0.01f);
    noise(1.0, 0.2f);
    audio.insert(audio.end(), speech.begin(), speech.end());
    silence(1.25);
    return audio;
}

std::vector<float> engine_probs(const std::vector<float> &audio) {
    sorvan_vad_context_params p = sorvan_vad_default_context_params();
    p.n_threads                 = 2;
    sorvan_vad_context *vctx    = sorvan_vad_init_from_file_with_params(shipped::VAD_MODEL.c_str(), p);
    EXPECT_NE(vctx, nullptr);
    if (vctx == nullptr) return {};
    std::vector<float> probs;
    if (sorvan_vad_detect_speech(vctx, audio.data(), (int)audio.size())) {
        probs.assign(sorvan_vad_probs(vctx), sorvan_vad_probs(vctx) + sorvan_vad_n_probs(vctx));
    }
    sorvan_vad_free(vctx);
    return probs;
}

class RealVadModel : public ::testing::Test {
  protected:
    std::vector<float> audio, engine;
    std::string dir, audio_path;

    void SetUp() override {
        for (const std::string &path : {shipped::VAD_MODEL, shipped::VAD_ONNX}) {
            if (shipped::readable(path)) continue;
            if (shipped::required()) FAIL() << path << " is missing: scripts/setup runs models/fetch-vad";
            GTEST_SKIP() << path << " is missing: run models/fetch-vad";
        }
        audio = recorded_like_audio();
        ASSERT_GT(audio.size(), (size_t)15 * SORVAN_SAMPLE_RATE);
        dir        = reference::temp_dir();
        audio_path = dir + "/vad-real-audio.f32";
        reference::write_floats(audio_path, audio);
        engine = engine_probs(audio);
        ASSERT_EQ(engine.size(), (audio.size() + 511) / 512);
    }
};

struct difference {
    double worst = 0.0, mean = 0.0;
    size_t at = 0;
};

difference compare(const std::vector<float> &got, const std::vector<float> &want) {
    difference d;
    for (size_t i = 0; i < want.size(); ++i) {
        const double e = std::fabs((double)got[i] - want[i]);
        if (e > d.worst) d.worst = e, d.at = i;
        d.mean += e / want.size();
    }
    return d;
}

TEST_F(RealVadModel, AgreesWithTheReferenceOnTheConvertedFile) {
    const std::string out = dir + "/vad-real-ref.f32";
    const std::string cmd = reference::PYTHON + " " + VAD_REF + " probs --model " + shipped::VAD_MODEL + " --audio " +
                            audio_path + " --out " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<float> want = reference::read_floats(out);
    ASSERT_EQ(want.size(), engine.size());
    const difference d = compare(engine, want);
    printf("engine vs reference over %zu windows: max |difference| %.3g (window %zu), mean %.3g\n", want.size(),
           d.worst, d.at, d.mean);
    EXPECT_LE(d.worst, REFERENCE_TOLERANCE) << "window " << d.at << " of " << want.size();
}

TEST_F(RealVadModel, AgreesWithOnnxRuntimeOnTheOriginalFile) {
    if (access(ORT_MODULE.c_str(), R_OK) != 0) {
        if (shipped::required()) FAIL() << "ONNX Runtime is missing: scripts/test runs tests/tooling/install";
        GTEST_SKIP() << "ONNX Runtime is missing: run tests/tooling/install";
    }
    const std::string out = dir + "/vad-real-onnx.f32";
    const std::string cmd = "node " + ONNX_PEER + " " + shipped::VAD_ONNX + " " + audio_path + " " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<float> want = reference::read_floats(out);
    ASSERT_EQ(want.size(), engine.size());

    const difference d = compare(engine, want);
    printf("engine vs ONNX Runtime over %zu windows: max |difference| %.3g (window %zu), mean %.3g\n", want.size(),
           d.worst, d.at, d.mean);
    EXPECT_LE(d.worst, ONNX_TOLERANCE) << "window " << d.at << " of " << want.size();
    EXPECT_LE(d.mean, ONNX_MEAN_TOLERANCE);

    // The input must exercise both ends: the peer finds speech in the spoken parts and none in
    // the silences, and the engine takes the same decision wherever the peer is not on the edge.
    const size_t n_speech = std::count_if(want.begin(), want.end(), [](float p) { return p > 0.9f; });
    const size_t n_quiet  = std::count_if(want.begin(), want.end(), [](float p) { return p < 0.1f; });
    EXPECT_GT(n_speech, want.size() / 4);
    EXPECT_GT(n_quiet, want.size() / 4);
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::fabs(want[i] - 0.5f) > 0.02f) {
            EXPECT_EQ(engine[i] > 0.5f, want[i] > 0.5f) << "window " << i;
        }
    }
}

} // namespace
