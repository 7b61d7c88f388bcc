// server-inference.h: the transcription route of sorvan-server.
#pragma once

#include "server-routes.h"

#include <httplib.h>

// Transcribes the request's "file" field with its form settings applied
// to a copy of the start-up options, and answers in the requested format;
// holds the server's lock throughout.
void server_handle_inference(server_context &sc, const httplib::Request &req, httplib::Response &res);
