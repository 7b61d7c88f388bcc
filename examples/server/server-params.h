// server-params.h: the settings of sorvan-server itself, and its defaults of the transcription options.
#pragma once

#include "common-params.h"

#include <string>

struct server_params {
    std::string hostname       = "127.0.0.1";
    std::string public_path    = "examples/server/public";
    std::string request_path   = "";
    std::string inference_path = "/inference";
    std::string tmp_dir        = ".";

    int port          = 8080;
    int read_timeout  = 600; // seconds
    int write_timeout = 600; // seconds

    bool ffmpeg_converter = false; // --convert
};

// The server's transcription options before parsing: the thread count
// depends on the machine; two best-of candidates and no beam search.
sorvan_params server_sorvan_params_default();
