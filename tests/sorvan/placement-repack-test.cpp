// Weight placement on the real CPU device: Q4_0 and Q8_0 matrices go to the
// CPU's repacking buffer type (when this processor merges them or keeps them
// there for its packed integer products), and so does the token embedding
// when its rows can be gathered from the merged layout; every other weight
// goes to the plain CPU type, and all of them read back in the bytes of the
// file.
#include "placement-util.h"
#include "tarn-cpu.h"

#include <gtest/gtest.h>

namespace {

class PlacementRepack : public ::testing::TestWithParam<std::pair<int, tarn_type>> {};

TEST_P(PlacementRepack, MatricesGoToTheRepackingType) {
    const auto [ftype, wtype] = GetParam();
    tarn_backend_dev_t cpu    = tarn_backend_dev_by_type(TARN_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);
    model_writer_params p;
    p.ftype = ftype;
    model_file m;
    std::string error;
    ASSERT_TRUE(model_file_make(p, m, error)) << error;
    sorvan_context *ctx = load_model_file(m);
    ASSERT_NE(ctx, nullptr);
    // Whether this processor takes such products: the device's supports test on a probe product.
    tarn_context_params cp = {6 * tarn_tensor_overhead(), nullptr, true};
    tarn_context *probe    = tarn_init(cp);
    tarn_tensor *w         = tarn_new_tensor_2d(probe, wtype, 64, 64);
    w->buffer              = tarn_backend_buft_alloc_buffer(tarn_backend_cpu_repack_buffer_type(), 0);
    const bool taken =
        tarn_backend_dev_supports_op(cpu, tarn_mul_mat(probe, w, tarn_new_tensor_2d(probe, TARN_TYPE_F32, 64, 2)));
    const bool gathered =
        tarn_backend_dev_supports_op(cpu, tarn_get_rows(probe, w, tarn_new_tensor_1d(probe, TARN_TYPE_I32, 2)));
    tarn_backend_buffer_free(w->buffer);
    tarn_free(probe);

    int n_repacked   = 0;
    const auto where = placed_weights(ctx, m);
    for (const model_file_tensor &t : m.tensors) {
        const std::string &buft = where.at(t.name);
        // Matrices are products; the token embedding is gathered (and is the
        // output projection), the convolutions are F16.
        const bool embedding = t.name == "decoder.token_embedding.weight";
        const bool repacked  = t.ttype == wtype && (embedding ? gathered : taken);
        EXPECT_EQ(buft, repacked ? "CPU_REPACK" : "CPU") << t.name;
        n_repacked += buft == "CPU_REPACK";
    }
    // Six per encoder layer, ten per decoder layer, and the embedding.
    EXPECT_EQ(n_repacked, (taken ? 6 + 10 : 0) + (gathered ? 1 : 0));
    sorvan_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, PlacementRepack,
                         ::testing::Values(std::make_pair(2, TARN_TYPE_Q4_0), std::make_pair(7, TARN_TYPE_Q8_0)),
                         [](const auto &info) { return std::string(tarn_type_name(info.param.second)); });

} // namespace
