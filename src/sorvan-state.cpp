// Run states of a context. Placeholder until the run state (spectrogram, caches, schedulers)
// exists: creating a state fails with an error, so the loading entry points that need a default
// state report failure instead of returning a context that cannot run.
#include "sorvan-impl.h"

sorvan_state *sorvan_init_state(sorvan_context *ctx) {
    SORVAN_LOG_ERROR("%s: failed to create state: run state is not available in this build\n", __func__);
    return nullptr;
}

void sorvan_free_state(sorvan_state *state) {
    // No state can have been created, so only null reaches here.
    SORVAN_ASSERT(state == nullptr);
}
