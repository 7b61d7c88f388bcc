// server-convert.h: converting an upload to 16 kHz PCM with the external ffmpeg.
//
// The upload reaches ffmpeg on standard input and the samples come back on standard output, so
// no file is written and none can be left behind. The input format is chosen by the server from
// the upload's first bytes against an allow-list of audio and container formats and passed with
// "-f"; only the pipe protocol is allowed, so nothing inside an upload (a playlist, a concat list,
// a URL) can make ffmpeg open another file or the network. ffmpeg runs directly (never through a
// shell), under a time limit, and is killed when the caller gives up or the server shuts down.
#pragma once

#include <functional>
#include <string>
#include <vector>

// True when "ffmpeg -version" can be run and succeeds.
bool server_ffmpeg_available();

// The ffmpeg input format ("wav", "flac", "mp3", "ogg", "mov", "matroska", "aac", "aiff") the
// first bytes of an upload show, or "" when they match none of the allowed formats.
std::string server_probe_format(const std::string &bytes);

enum server_convert_status {
    SERVER_CONVERT_OK,
    SERVER_CONVERT_UNSUPPORTED, // the upload is in no allowed format; ffmpeg was not started
    SERVER_CONVERT_FAILED,      // ffmpeg could not start, failed, or gave no audio
    SERVER_CONVERT_TIMED_OUT,   // ffmpeg ran past the time limit and was killed
    SERVER_CONVERT_ABORTED,     // the caller gave up (client gone, shutdown) and ffmpeg was killed
    SERVER_CONVERT_TOO_LONG,    // the audio is longer than a transcription accepts
};

struct server_convert_params {
    int timeout_s = 300;               // wall-clock limit of one conversion
    bool stereo   = false;             // also fill the two channel buffers
    std::function<bool()> should_stop; // polled about every 100 ms; true kills ffmpeg
};

// Converts `bytes` to 16 kHz mono float samples in `pcmf32` (and, with `stereo`, the left and
// right channels in `pcmf32s`). Thread-safe; ffmpeg has ended when it returns.
server_convert_status server_convert_upload(const std::string &bytes, const server_convert_params &params,
                                            std::vector<float> &pcmf32, std::vector<std::vector<float>> &pcmf32s);

// Kills every running conversion. Async-signal-safe: the server calls it on shutdown and from its
// second-signal handler.
void server_convert_kill_all();
