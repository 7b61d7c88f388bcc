// cli-print.cpp: the library callbacks through which sorvan-cli reports a run as it goes.
#include "cli-print.h"

#include <cstdio>

void sorvan_print_progress_callback(sorvan_context *ctx, sorvan_state *state, int progress, void *user_data) {
    auto *data = static_cast<sorvan_print_user_data *>(user_data);
    if (progress >= data->progress_prev + data->params->progress_step) {
        data->progress_prev += data->params->progress_step;
        fprintf(stderr, "%s: progress = %3d%%\n", __func__, progress);
    }
}
