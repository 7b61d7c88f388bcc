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

    int port = 8080;
    // A read or write that waits longer for the client ends the connection, so slow or
    // half-open connections cannot hold the worker threads.
    int read_timeout  = 15; // seconds
    int write_timeout = 60; // seconds
    int http_threads  = 64; // worker threads serving connections

    int queue_size      = 4;   // --queue-size: transcriptions admitted at once, running or waiting
    int max_upload_mb   = 700; // --max-upload-mb: largest request body (an hour of 44.1 kHz stereo WAV fits)
    int convert_timeout = 300; // --convert-timeout: seconds one ffmpeg conversion may take

    bool ffmpeg_converter = false; // --convert
};

// The server's transcription options before parsing: the thread count
// depends on the machine; two best-of candidates and no beam search.
sorvan_params server_sorvan_params_default();
