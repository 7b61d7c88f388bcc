// server-routes.h: what the routes of sorvan-server share, and their installation.
#pragma once

#include "common-params.h"
#include "server-params.h"
#include "sorvan.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>

// Values of the model state seen by the health check.
enum server_model_state {
    SERVER_STATE_LOADING = 0,
    SERVER_STATE_READY   = 1,
};

// Everything the handlers share. `ctx`, and every use of it, belongs to
// whoever holds `mutex`; `model_state` is read without it.
struct server_context {
    sorvan_context *ctx = nullptr;
    sorvan_context_params cparams;
    sorvan_params params; // the start-up values every request starts from
    server_params sparams;
    std::string program; // for the "failed to process audio" line
    std::mutex mutex;
    std::atomic<int> model_state{SERVER_STATE_LOADING};
};

// Loads the model named by the options under `sc`'s settings, calls the
// accelerator hook and marks the model ready. False (after the message)
// when the model does not load.
bool server_load_model(server_context &sc);

// Installs the default headers, the routes under the request path, the
// exception handler and the error handler, and the timeouts.
void server_install(httplib::Server &svr, server_context &sc);
