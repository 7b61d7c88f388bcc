// Voice activity detection: the model loader's checks, the graph's probabilities against the
// Python reference (tools/reference/sorvan_vad_ref.py) with the LSTM state carried across
// windows, and the segmentation of hand-made probabilities.
#include "log-capture.h"
#include "reference-runner.h"
#include "sorvan-vad.h"
#include "vad-model.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct vad_deleter {
    void operator()(sorvan_vad_context *v) const { sorvan_vad_free(v); }
};
using vad_ptr = std::unique_ptr<sorvan_vad_context, vad_deleter>;

const std::string VAD_SCRIPT = std::string(SORVAN_SOURCE_DIR) + "/tools/reference/sorvan_vad_ref.py";

sorvan_vad_context_params one_thread() {
    sorvan_vad_context_params p = sorvan_vad_default_context_params();
    p.n_threads                 = 1;
    return p;
}

// Writes the model to a file of the test process's temporary folder and loads it from there.
vad_ptr load_file(const vad_model_file &m, const std::string &name, std::string *path_out = nullptr) {
    const std::string path = reference::temp_dir() + "/" + name;
    std::string error;
    EXPECT_TRUE(model_file_save(m.serialize(), path, error)) << error;
    if (path_out) *path_out = path;
    return vad_ptr(sorvan_vad_init_from_file_with_params(path.c_str(), one_thread()));
}

// ---- loader ----

struct load_case {
    const char *name;
    std::function<void(vad_model_file &)> corrupt;
    std::vector<std::string> errors; // error lines that must be logged, in part
};

class VadLoader : public ::testing::TestWithParam<load_case> {};

TEST_P(VadLoader, RefusesTheFileWithItsErrorLine) {
    const load_case &c = GetParam();
    vad_model_file m   = vad_model_make(1);
    c.corrupt(m);
    log_capture log;
    vad_ptr vctx = load_file(m, std::string(c.name) + ".bin");
    EXPECT_EQ(vctx, nullptr);
    for (const std::string &e : c.errors) {
        EXPECT_TRUE(log.has(TARN_LOG_LEVEL_ERROR, "sorvan_vad_init_with_params: " + e))
            << log.text(TARN_LOG_LEVEL_ERROR);
    }
}

void truncate_to(vad_model_file &m, size_t keep) {
    // The last tensor keeps only part of its data.
    m.tensors.back().data.resize(keep);
}

INSTANTIATE_TEST_SUITE_P(
    Files, VadLoader,
    ::testing::Values(
        load_case{"bad_magic", [](vad_model_file &m) { m.magic = 0x12345678; }, {"invalid model data (bad magic)\n"}},
        load_case{"wrong_shape",
                  [](vad_model_file &m) {
                      m.find("_model.encoder.1.reparam_conv.weight")->ne = {3, 64, 128};
                  },
                  {"tensor '_model.encoder.1.reparam_conv.weight' has wrong shape in model file: got [3, 64, 128], "
                   "expected [3, 128, 64]\n"}},
        load_case{"wrong_count",
                  [](vad_model_file &m) {
                      model_file_tensor *t = m.find("_model.decoder.rnn.bias_ih");
                      t->ne                = {256};
                      t->data.resize(256 * 4);
                  },
                  {"tensor '_model.decoder.rnn.bias_ih' has wrong size in model file\n",
                   "shape: [256, 1, 1], expected: [512, 1, 1]\n"}},
        load_case{"wrong_type",
                  [](vad_model_file &m) {
                      model_file_tensor *t = m.find("_model.decoder.decoder.2.weight");
                      t->ttype             = TARN_TYPE_F32;
                      t->data.resize(128 * 4);
                  },
                  {"tensor '_model.decoder.decoder.2.weight' has wrong size in model file: got 512, expected 256\n"}},
        load_case{"missing_tensor",
                  [](vad_model_file &m) { m.tensors.erase(m.tensors.begin() + 3); },
                  {"ERROR not all tensors loaded from model file - expected 15, got 14\n"}},
        load_case{"unknown_tensor",
                  [](vad_model_file &m) { m.tensors[2].name = "_model.encoder.9.weight"; },
                  {"unknown tensor '_model.encoder.9.weight' in model file\n"}},
        load_case{"repeated_tensor",
                  [](vad_model_file &m) { m.tensors.push_back(m.tensors[0]); },
                  {"tensor '_model.stft.forward_basis_buffer' appears twice in model file\n"}},
        load_case{"truncated_data",
                  [](vad_model_file &m) { truncate_to(m, 2); },
                  {"invalid model (file ends inside the data of tensor '_model.decoder.decoder.2.bias')\n"}},
        load_case{"truncated_header",
                  [](vad_model_file &m) {
                      m.tensors.clear();
                      m.final_out = 1;
                      m.layers.resize(2);
                  },
                  {"invalid model (file ends inside the header)\n"}},
        load_case{"layer_count",
                  [](vad_model_file &m) { m.n_layers = 3; },
                  {"invalid model (bad n_encoder_layers value 3, expected 4)\n"}},
        load_case{"layer_channels",
                  [](vad_model_file &m) { m.layers[2][1] = 32; },
                  {"invalid model (layer 2 has 64 -> 32 channels, expected 64 -> 64)\n"}},
        load_case{"hidden_size",
                  [](vad_model_file &m) { m.lstm_hidden = 64; },
                  {"invalid model (lstm_hidden_size 64 and final_conv_in 128 must both be 128)\n"}},
        load_case{
            "short_window", [](vad_model_file &m) { m.n_window = 64; }, {"invalid model (bad n_window value 64)\n"}},
        load_case{"huge_type_text",
                  [](vad_model_file &m) { m.type.assign(5000, 'x'); },
                  {"invalid model (bad model type length 5000)\n"}}),
    [](const ::testing::TestParamInfo<load_case> &info) { return std::string(info.param.name); });

TEST(VadLoad, ReadsTheHeaderAndLogsIt) {
    log_capture log;
    std::string path;
    vad_ptr vctx = load_file(vad_model_make(2), "good.bin", &path);
    ASSERT_NE(vctx, nullptr) << log.text(TARN_LOG_LEVEL_ERROR);
    EXPECT_EQ(vctx->path, path);
    EXPECT_EQ(vctx->model.hparams.n_window, 512);
    EXPECT_EQ(vctx->model.version, "5.1.0");
    for (const char *line :
         {"sorvan_vad_init_with_params: model type: test-vad\n", "sorvan_vad_init_with_params: model version: 5.1.0\n",
          "sorvan_vad_init_with_params: n_encoder_layers = 4\n",
          "sorvan_vad_init_with_params: encoder_in_channels[0] = 129\n",
          "sorvan_vad_init_with_params: encoder_out_channels[3] = 128\n",
          "sorvan_vad_init_with_params: lstm_hidden_size = 128\n",
          "sorvan_vad_init_with_params: final_conv_out = 1\n"}) {
        EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, line)) << line;
    }
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, "sorvan_vad_init_from_file_with_params: loading VAD model from '"));
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, "sorvan_vad_init_context: compute buffer (VAD)   = "));
}

TEST(VadLoad, MissingFileAndEmptyModel) {
    {
        log_capture log;
        EXPECT_EQ(sorvan_vad_init_from_file_with_params("/nonexistent/vad.bin", one_thread()), nullptr);
        EXPECT_TRUE(
            log.has(TARN_LOG_LEVEL_ERROR,
                    "sorvan_vad_init_from_file_with_params: failed to open VAD model '/nonexistent/vad.bin'\n"));
    }
    // A header without tensors loads (zero weights) with a warning.
    vad_model_file m = vad_model_make(3);
    m.tensors.clear();
    log_capture log;
    vad_ptr vctx = load_file(m, "empty.bin");
    ASSERT_NE(vctx, nullptr);
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_WARN, "WARN no tensors loaded from model file - assuming empty model"));
}

// ---- graph against the reference ----

std::vector<float> reference_probs(const std::string &model_path, const std::vector<float> &samples,
                                   const std::string &tag) {
    const std::string audio = reference::temp_dir() + "/" + tag + "-audio.f32";
    const std::string out   = reference::temp_dir() + "/" + tag + "-probs.f32";
    reference::write_floats(audio, samples);
    const std::string cmd = reference::PYTHON + " " + VAD_SCRIPT + " probs --model " + model_path + " --audio " +
                            audio + " --out " + out + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return reference::read_floats(out);
}

std::vector<float> detect(sorvan_vad_context *vctx, const std::vector<float> &samples) {
    if (!sorvan_vad_detect_speech(vctx, samples.data(), (int)samples.size())) return {};
    return std::vector<float>(sorvan_vad_probs(vctx), sorvan_vad_probs(vctx) + sorvan_vad_n_probs(vctx));
}

// Probabilities of every window, the last one zero-filled, with the LSTM state carried over: a
// state not carried, gates taken in another order or a wrong transform would differ by far more.
TEST(VadGraph, ProbabilitiesMatchTheReference) {
    std::string path;
    vad_ptr vctx = load_file(vad_model_make(4), "graph.bin", &path);
    ASSERT_NE(vctx, nullptr);
    for (int n : {300, 512 * 9 + 200}) {
        SCOPED_TRACE(n);
        const std::vector<float> samples = reference::test_signal(n);
        log_capture log;
        const std::vector<float> got      = detect(vctx.get(), samples);
        const std::vector<float> expected = reference_probs(path, samples, "graph-" + std::to_string(n));
        ASSERT_EQ(got.size(), (size_t)(n + 511) / 512);
        ASSERT_EQ(expected.size(), got.size());
        float lo = 1.0f, hi = 0.0f;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], expected[i], 5e-5) << "window " << i;
            lo = std::min(lo, expected[i]);
            hi = std::max(hi, expected[i]);
        }
        if (got.size() > 1) {
            EXPECT_GT(hi - lo, 0.02f) << "probabilities too uniform to tell windows apart";
        }
        EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, "sorvan_vad_detect_speech: chunk_len: "));
    }
}

// Each detection starts from a zero state, so repeating one gives the same probabilities.
TEST(VadGraph, DetectionStartsFromAZeroState) {
    vad_ptr vctx = load_file(vad_model_make(5), "repeat.bin");
    ASSERT_NE(vctx, nullptr);
    const std::vector<float> samples = reference::test_signal(512 * 4);
    const std::vector<float> first   = detect(vctx.get(), samples);
    const std::vector<float> second  = detect(vctx.get(), samples);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(detect(vctx.get(), {}).empty());
}

// ---- segmentation ----

struct segment_case {
    const char *name;
    std::vector<std::pair<int, int>> speech; // [first, last] windows of probability 0.9; the rest 0
    int n_windows;
    std::function<void(sorvan_vad_params &)> adjust;
    std::vector<sorvan_vad_segment> expected; // centiseconds
};

class VadSegments : public ::testing::TestWithParam<segment_case> {};

// Worked by hand with windows of 512 samples (32 ms) and 16 samples per millisecond.
TEST_P(VadSegments, FollowTheProbabilities) {
    const segment_case &c = GetParam();
    std::vector<float> probs(c.n_windows, 0.0f);
    for (const auto &[first, last] : c.speech) {
        for (int i = first; i <= last; ++i) probs[i] = 0.9f;
    }
    sorvan_vad_params p = sorvan_vad_default_params();
    if (c.adjust) c.adjust(p);
    const std::vector<sorvan_vad_segment> got = sorvan_vad_segments_compute(probs, 512, p);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, c.expected[i].start) << i;
        EXPECT_EQ(got[i].end, c.expected[i].end) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Probabilities, VadSegments,
    ::testing::Values(segment_case{"silence_only", {}, 100, nullptr, {}},
                      // Speech 5120 … 20480 ends after 1600 samples of silence; 480 samples of padding each side.
                      segment_case{"one_segment", {{10, 39}}, 100, nullptr, {{29, 131}}},
                      // A 1536-sample (0.1 s) gap ends the first segment (50 ms of silence suffice), then merges.
                      segment_case{"merged_across_0_1_s",
                                   {{10, 39}, {43, 72}},
                                   100,
                                   [](sorvan_vad_params &p) { p.min_silence_duration_ms = 50; },
                                   {{29, 237}}},
                      // A 3584-sample gap is wider than 0.2 s: two segments, each padded.
                      segment_case{"kept_apart_past_0_2_s",
                                   {{10, 39}, {47, 76}},
                                   100,
                                   [](sorvan_vad_params &p) { p.min_silence_duration_ms = 50; },
                                   {{29, 131}, {147, 249}}},
                      // 2.5 s counts as 2 whole seconds: the limit 2 * 16000 - 512 - 960 = 30528 is passed at
                      // 30720 and the speech is cut at the pause at 20480; with 2.5 s itself it would be passed
                      // only after the speech ended, leaving one segment 0 … 35840.
                      segment_case{"max_speech_whole_seconds",
                                   {{0, 39}, {47, 69}},
                                   120,
                                   [](sorvan_vad_params &p) {
                                       p.min_silence_duration_ms = 300;
                                       p.max_speech_duration_s   = 2.5f;
                                   },
                                   {{0, 131}, {147, 227}}},
                      segment_case{"max_speech_not_reached",
                                   {{0, 39}, {47, 69}},
                                   120,
                                   [](sorvan_vad_params &p) {
                                       p.min_silence_duration_ms = 300;
                                       p.max_speech_duration_s   = 3.0f;
                                   },
                                   {{0, 227}}},
                      // Without a pause the speech is cut where it passes the limit, and the pieces, 512 samples
                      // apart, merge again; the open segment runs to the end of the audio.
                      segment_case{"max_speech_without_pause",
                                   {{0, 99}},
                                   100,
                                   [](sorvan_vad_params &p) { p.max_speech_duration_s = 2.0f; },
                                   {{0, 320}}},
                      // Too short to count: 2560 samples of speech, at least 4000 needed.
                      segment_case{"too_short", {{10, 14}}, 100, nullptr, {}}),
    [](const ::testing::TestParamInfo<segment_case> &info) { return std::string(info.param.name); });

// With 30 ms of padding (480 samples) a 40 ms gap (640 samples) is shared: 20 ms to each side.
TEST(VadPadding, NarrowGapIsSharedEqually) {
    std::vector<sorvan_vad_span> spans = {{16000, 32000}, {32640, 48000}, {80000, 96000}};
    sorvan_vad_pad_spans(spans, 480, 96200);
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0].start, 15520);
    EXPECT_EQ(spans[0].end, 32320);
    EXPECT_EQ(spans[1].start, 32320);
    EXPECT_EQ(spans[1].end, 48480);
    EXPECT_EQ(spans[2].start, 79520);
    EXPECT_EQ(spans[2].end, 96200); // not past the audio
}

// The public segments result carries the same segments.
TEST(VadSegmentsResult, FromSamplesAndProbs) {
    vad_model_file m = vad_model_make(6);
    vad_model_set_final_bias(m, 1000.0f);
    vad_ptr vctx = load_file(m, "speech.bin");
    ASSERT_NE(vctx, nullptr);
    const std::vector<float> samples = reference::test_signal(16000);
    log_capture log;
    sorvan_vad_segments *segs =
        sorvan_vad_segments_from_samples(vctx.get(), sorvan_vad_default_params(), samples.data(), (int)samples.size());
    ASSERT_NE(segs, nullptr);
    // 32 windows of speech: one segment over the 16384 analysed samples.
    ASSERT_EQ(sorvan_vad_segments_n_segments(segs), 1);
    EXPECT_EQ(sorvan_vad_segments_get_segment_t0(segs, 0), 0.0f);
    EXPECT_EQ(sorvan_vad_segments_get_segment_t1(segs, 0), 102.0f);
    sorvan_vad_free_segments(segs);
    EXPECT_TRUE(log.has(TARN_LOG_LEVEL_INFO, "sorvan_vad_segments_from_samples: detecting speech timestamps in 16000"));
    sorvan_vad_free_segments(nullptr);
    sorvan_vad_free(nullptr);
}

} // namespace
