// libFuzzer target: the model loader reading arbitrary bytes from a buffer must reject or load them
// without crashing, reading out of bounds or leaking.
#include "sorvan.h"

#include <cstddef>
#include <cstdint>

static void discard_log(tarn_log_level, const char *, void *) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sorvan_log_set(discard_log, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sorvan_context_params params = sorvan_context_default_params();
    params.use_gpu               = false;
    // The loader only reads the buffer; the cast drops const for the C interface.
    sorvan_context *ctx = sorvan_init_from_buffer_with_params_no_state((void *)data, size, params);
    sorvan_free(ctx);
    return 0;
}
