// server-routes.h: what the routes of sorvan-server share, and their installation.
#pragma once

#include "common-params.h"
#include "server-params.h"
#include "server-queue.h"
#include "sorvan.h"

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Values of the model state seen by the health check.
enum server_model_state {
    SERVER_STATE_LOADING = 0,
    SERVER_STATE_READY   = 1,
};

// Everything the handlers share. `ctx`, and every use of it, belongs to
// whoever holds `mutex`; `model_state`, `stopping` and `queue` are read
// without it.
struct server_context {
    sorvan_context *ctx = nullptr;
    sorvan_context_params cparams;
    sorvan_params params; // the start-up values every request starts from
    server_params sparams;
    std::string program; // for the "failed to process audio" line
    std::mutex mutex;
    std::atomic<int> model_state{SERVER_STATE_LOADING};
    std::atomic<bool> stopping{false}; // set once on shutdown: runs and conversions end early
    server_queue queue;

    // What the model list shows, under `info_mutex` so listing never waits for a transcription.
    std::mutex info_mutex;
    std::string model_name;    // file name of the loaded model without its extension
    int64_t model_created = 0; // when it was loaded, in seconds since the epoch
};

// Loads the model named by the options under `sc`'s settings, calls the
// accelerator hook and marks the model ready. False (after the message)
// when the model does not load.
bool server_load_model(server_context &sc);

// Installs the default headers, the routes under the request path (the
// original ones and the standard transcription API), the exception and
// error handlers, the worker pool, the body size limit and the timeouts.
void server_install(httplib::Server &svr, server_context &sc);

// Starts the shutdown: running transcriptions and conversions are told to
// stop, ffmpeg processes are killed and the server stops listening.
void server_stop(httplib::Server &svr, server_context &sc);
