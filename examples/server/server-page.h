// server-page.h: the HTML page sorvan-server shows at its root.
#pragma once

#include "server-params.h"

#include <string>

// The page for these settings: curl examples for the inference route
// (under the request path) and for /load, and a form that posts an audio
// file to the inference route.
std::string server_page_html(const server_params &sparams);
