// cli-params.cpp: machine- and library-dependent defaults of the sorvan-cli option record.
#include "cli-params.h"

#include "sorvan.h"

#include <algorithm>
#include <thread>

sorvan_params sorvan_params_default() {
    sorvan_params params;
    params.threads   = std::max(1, std::min(4, static_cast<int>(std::thread::hardware_concurrency())));
    params.best_of   = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY).greedy.best_of;
    params.beam_size = sorvan_full_default_params(SORVAN_SAMPLING_BEAM_SEARCH).beam_search.beam_size;
    return params;
}
