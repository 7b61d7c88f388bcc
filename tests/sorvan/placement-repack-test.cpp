// Weight placement on the real CPU device: Q4_0 matrices go to the CPU's
// repacking buffer type (when this processor has its merged layout), every
// other weight to the plain CPU type, and all of them read back in the
// bytes of the file.
#include "model-writer.h"
#include "sorvan-impl.h"
#include "tarn-cpu.h"

#include <gtest/gtest.h>

namespace {

TEST(PlacementRepack, Q4_0MatricesGoToTheRepackingType) {
    tarn_backend_dev_t cpu = tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);
    model_writer_params p;
    p.ftype = 2; // Q4_0
    model_file m;
    std::string error;
    ASSERT_TRUE(model_file_make(p, m, error)) << error;
    std::vector<uint8_t> bytes   = m.serialize();
    sorvan_context_params params = sorvan_context_default_params();
    params.use_gpu               = false;
    sorvan_context *ctx          = sorvan_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params);
    ASSERT_NE(ctx, nullptr);
    // Whether the merged layout exists here: the device's supports test on a probe product.
    tarn_context_params cp = {4 * tarn_tensor_overhead(), nullptr, true};
    tarn_context *probe    = tarn_init(cp);
    tarn_tensor *w         = tarn_new_tensor_2d(probe, TARN_TYPE_Q4_0, 64, 64);
    w->buffer              = tarn_backend_buft_alloc_buffer(tarn_backend_cpu_repack_buffer_type(), 0);
    const bool merged =
        tarn_backend_dev_supports_op(cpu, tarn_mul_mat(probe, w, tarn_new_tensor_2d(probe, TARN_TYPE_F32, 64, 2)));
    tarn_backend_buffer_free(w->buffer);
    tarn_free(probe);

    int n_repacked = 0;
    for (const model_file_tensor &t : m.tensors) {
        const tarn_tensor *wt  = ctx->model.tensor_map.at(t.name);
        const std::string buft = tarn_backend_buft_name(tarn_backend_buffer_get_type(wt->buffer));
        // Matrices are Q4_0 products; the token embedding is gathered, the convolutions are F16.
        const bool product = t.ttype == TARN_TYPE_Q4_0 && t.name != "decoder.token_embedding.weight";
        EXPECT_EQ(buft, merged && product ? "CPU_REPACK" : "CPU") << t.name;
        n_repacked += buft == "CPU_REPACK";
        std::vector<uint8_t> got(t.data.size());
        tarn_backend_tensor_get(wt, got.data(), 0, got.size());
        EXPECT_TRUE(got == t.data) << t.name;
    }
    EXPECT_EQ(n_repacked, merged ? 6 + 10 : 0); // six per encoder layer, ten per decoder layer
    sorvan_free(ctx);
}

} // namespace
