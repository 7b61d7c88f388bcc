// The quantizer: which tensors change type, the loader accepts the result, and the weights match
// the source within each type's rounding error as measured by the independent Python reference.
#include "model-writer.h"
#include "sorvan-impl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <unistd.h>

namespace {

const std::string REFERENCE_DIR = std::string(SORVAN_SOURCE_DIR) + "/tools/reference";

struct quant_case {
    const char *name;
    int32_t ftype;
    tarn_type type;
    double max_rel_error; // largest |quantized - source| / max |source| per tensor
};

// Bounds a little above the worst rounding of each format on uniform weights (half a step, or a
// whole step where the largest magnitude is clamped); a wrong layout or scale gives errors near 1.
const quant_case k_cases[] = {
    {"q4_0", 2, TARN_TYPE_Q4_0, 0.13},   {"q4_1", 3, TARN_TYPE_Q4_1, 0.07},   {"q5_0", 8, TARN_TYPE_Q5_0, 0.065},
    {"q5_1", 9, TARN_TYPE_Q5_1, 0.035},  {"q8_0", 7, TARN_TYPE_Q8_0, 0.0045}, {"q2_k", 10, TARN_TYPE_Q2_K, 0.5},
    {"q3_k", 11, TARN_TYPE_Q3_K, 0.3},   {"q4_k", 12, TARN_TYPE_Q4_K, 0.14},  {"q5_k", 13, TARN_TYPE_Q5_K, 0.07},
    {"q6_k", 14, TARN_TYPE_Q6_K, 0.032},
};

// An F16 model of the given width. Without the token embedding (51865 rows) the model is a tenth
// of the size; the quantizer treats it like any other matrix.
model_file f16_model(int32_t width, bool with_embedding) {
    model_writer_params p;
    p.n_audio_state = p.n_text_state = width;
    p.n_audio_ctx                    = 200;
    p.n_text_ctx                     = 100;
    model_file m;
    std::string error;
    EXPECT_TRUE(model_file_make(p, m, error)) << error;
    if (!with_embedding) {
        for (size_t i = 0; i < m.tensors.size(); i++) {
            if (m.tensors[i].name == "decoder.token_embedding.weight") m.tensors.erase(m.tensors.begin() + i);
        }
    }
    return m;
}

// Loads the bytes and checks the weight type; the loader's own tests cover the rest.
void expect_loads(const model_file &m, tarn_type type) {
    std::vector<uint8_t> bytes = m.serialize();
    sorvan_context_params p    = sorvan_context_default_params();
    p.use_gpu                  = false;
    sorvan_context *ctx        = sorvan_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), p);
    ASSERT_NE(ctx, nullptr) << tarn_type_name(type);
    EXPECT_EQ(ctx->weight_type, type);
    EXPECT_EQ(ctx->model.loaded_count, (int32_t)m.tensors.size());
    sorvan_free(ctx);
}

TEST(Quantize, MatricesTakeTheTypeAndTheRestStays) {
    const model_file source = f16_model(256, false);
    for (const quant_case &c : k_cases) {
        model_file q = source;
        std::string error;
        ASSERT_TRUE(model_file_quantize(q, c.ftype, error)) << c.name << ": " << error;
        EXPECT_EQ(q.ftype, 1000 + c.ftype);
        for (size_t i = 0; i < q.tensors.size(); i++) {
            const model_file_tensor &t = q.tensors[i];
            const bool matrix = source.tensors[i].ttype == TARN_TYPE_F16 && t.name.find("conv") == std::string::npos;
            EXPECT_EQ(t.ttype, matrix ? c.type : source.tensors[i].ttype) << c.name << " " << t.name;
            if (!matrix) {
                EXPECT_TRUE(t.data == source.tensors[i].data) << c.name << " " << t.name;
            }
        }
    }
}

TEST(Quantize, TheLoaderAcceptsTheResult) {
    struct {
        int32_t width;
        int32_t ftype;
        tarn_type type;
    } cases[] = {{64, 2, TARN_TYPE_Q4_0}, {64, 7, TARN_TYPE_Q8_0}}; // 256-element blocks: ModelLoad tests
    for (const auto &c : cases) {
        model_file m = f16_model(c.width, true);
        std::string error;
        ASSERT_TRUE(model_file_quantize(m, c.ftype, error)) << error;
        expect_loads(m, c.type);
    }
    // An F32 source works the same way; its convolutions become F16.
    model_writer_params p;
    p.ftype = 0;
    model_file m;
    std::string error;
    ASSERT_TRUE(model_file_make(p, m, error)) << error;
    ASSERT_TRUE(model_file_quantize(m, 3, error)) << error;
    expect_loads(m, TARN_TYPE_Q4_1);
}

TEST(Quantize, RejectsInputsItCannotConvert) {
    struct {
        const char *what;
        std::function<void(model_file &)> edit;
        int32_t ftype;
        std::string reason;
    } cases[] = {
        {"already quantized",
         [](model_file &m) {
             std::string e;
             model_file_quantize(m, 2, e);
         },
         8, "the input must be an F32 or F16 model"},
        {"widths not whole blocks",
         [](model_file &m) {
             std::string e;
             model_file_make(model_writer_params(), m, e); // width 64
         },
         10, "not multiples of the q2_K block size 256"},
        {"foreign tensor", [](model_file &m) { m.tensors[2].name = "encoder.extra.weight"; }, 2,
         "unknown tensor 'encoder.extra.weight'"},
        {"wrong stored type", [](model_file &m) { m.tensors[0].ttype = TARN_TYPE_F16; }, 2,
         "does not have the type and size"},
    };
    for (const auto &c : cases) {
        model_file m = f16_model(256, false);
        c.edit(m);
        std::string error;
        EXPECT_FALSE(model_file_quantize(m, c.ftype, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}

TEST(Quantize, ErrorAgainstTheSourceMeasuredByThePythonReference) {
    const std::string dir   = testing::TempDir() + "quantize-test-" + std::to_string(getpid());
    const model_file source = f16_model(256, false);
    std::string error;
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    ASSERT_TRUE(model_file_save(source.serialize(), dir + "/f16.bin", error)) << error;
    for (const quant_case &c : k_cases) {
        model_file q = source;
        ASSERT_TRUE(model_file_quantize(q, c.ftype, error)) << error;
        ASSERT_TRUE(model_file_save(q.serialize(), dir + "/" + c.name + ".bin", error)) << error;
    }

    // Prints "<type> <worst relative error of a changed tensor> <unchanged tensors differing>".
    const std::string script =
        "import sys; sys.path.insert(0, sys.argv[1]); import sorvan_ref as R, numpy as np\n"
        // The models leave out the token embedding; the reference's table must not ask for it.
        "full = R.tensor_shapes\n"
        "R.tensor_shapes = lambda hp: {k: v for k, v in full(hp).items() if k != 'decoder.token_embedding.weight'}\n"
        "a = R.read_model(sys.argv[2] + '/f16.bin')\n"
        "for t in sys.argv[3:]:\n"
        "    b = R.read_model(sys.argv[2] + '/' + t + '.bin'); worst = 0.0; same_bad = 0\n"
        "    for n, x in a.tensors.items():\n"
        "        y = b.tensors[n]\n"
        "        if b.types[n] != a.types[n]: worst = max(worst, float(np.abs(x - y).max() / np.abs(x).max()))\n"
        "        elif not np.array_equal(x, y): same_bad += 1\n"
        "    print(t, worst, same_bad)\n";
    const std::string script_path = dir + "/check.py";
    FILE *f                       = fopen(script_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);

    std::string cmd = "/usr/bin/python3 " + script_path + " " + REFERENCE_DIR + " " + dir;
    for (const quant_case &c : k_cases) cmd += std::string(" ") + c.name;
    FILE *pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::map<std::string, std::pair<double, int>> result;
    char name[16];
    double worst;
    int same_bad;
    while (fscanf(pipe, "%15s %lf %d", name, &worst, &same_bad) == 3) result[name] = {worst, same_bad};
    EXPECT_EQ(pclose(pipe), 0);
    system(("rm -rf " + dir).c_str());

    for (const quant_case &c : k_cases) {
        ASSERT_EQ(result.count(c.name), 1u) << c.name;
        EXPECT_GT(result[c.name].first, 0.0) << c.name; // something was quantized
        EXPECT_LE(result[c.name].first, c.max_rel_error) << c.name;
        EXPECT_EQ(result[c.name].second, 0) << c.name;
    }
}

} // namespace
