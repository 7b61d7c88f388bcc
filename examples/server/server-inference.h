// server-inference.h: transcription requests of sorvan-server, from the form to the finished run.
//
// A request first takes a place in the transcription queue, then its form is read and its audio
// decoded (converted with ffmpeg when asked) without the model lock; only the run and the reading
// of its results hold the lock. The original route and the standard API share these steps.
#pragma once

#include "server-response.h"
#include "server-routes.h"

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// One transcription: its settings and its decoded audio.
struct server_job {
    sorvan_params params;                    // the start-up options with the form applied
    std::string file_name;                   // as uploaded; escape before printing
    std::vector<float> pcmf32;               // 16 kHz mono samples
    std::vector<std::vector<float>> pcmf32s; // the two channels, with diarize
};

// The answer given when the transcription queue is full: 429 with Retry-After.
server_failure server_busy_failure();

// Sets the Retry-After header that goes with a 429 or 503 answer.
void server_set_retry_after(httplib::Response &res, int status);

// Reads the multipart form of `req` into `job`: the settings over a copy of the start-up options
// and the decoded "file" field. Prints the "Received request" and "Successfully loaded" lines.
// A failure (400 missing field or bad value, 415 body that is no form or audio format refused,
// 422 conversion failed, 413 audio too long, 499 client gone, 503 shutting down) is returned.
// `should_stop` is polled while ffmpeg runs.
std::optional<server_failure> server_prepare_job(server_context &sc, const httplib::Request &req, server_job &job,
                                                 const std::function<bool()> &should_stop);

// What a run reports while it runs, and how it is stopped.
struct server_run_hooks {
    sorvan_new_segment_callback on_segment = nullptr; // called with the model lock held
    void *on_segment_data                  = nullptr;
    std::function<bool()> should_stop; // polled by the run; true aborts it
};

// Runs `job` on the model under the server's lock and, on success, calls `finish` while the lock
// is still held (the results live in the model's state until the next run). A failure (499 client
// gone, 503 shutting down, 500 run failed) is returned after its console line.
std::optional<server_failure> server_run_job(server_context &sc, server_job &job, const server_run_hooks &hooks,
                                             const std::function<void()> &finish);

// The original transcription route: the form in, the answer in the requested response format
// out; failures as {"error": message} with their status.
void server_handle_inference(server_context &sc, const httplib::Request &req, httplib::Response &res);
