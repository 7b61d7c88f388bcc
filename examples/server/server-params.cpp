// server-params.cpp: the machine-dependent defaults of sorvan-server's transcription options.
#include "server-params.h"

#include <algorithm>
#include <thread>

sorvan_params server_sorvan_params_default() {
    sorvan_params params;
    params.threads   = std::max(1, std::min(4, static_cast<int>(std::thread::hardware_concurrency())));
    params.best_of   = 2;
    params.beam_size = -1;
    return params;
}
