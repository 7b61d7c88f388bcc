// server-inference.cpp: transcription requests of sorvan-server, from the form to the finished run.
#include "server-inference.h"

#include "common-audio.h"
#include "common-print.h"
#include "server-connection.h"
#include "server-convert.h"
#include "server-log.h"
#include "server-queue.h"
#include "server-request.h"

#include <cstdio>
#include <thread>

namespace {

// Seconds a client is asked to wait before trying again when the queue is full.
constexpr int k_retry_after_s = 5;

// Error answer of the original routes: the status, Retry-After for 429 or 503, and a message-only
// JSON body.
void answer_json_error(httplib::Response &res, const server_failure &failure) {
    res.status = failure.status;
    server_set_retry_after(res, failure.status);
    res.set_content(server_error_json(failure.message), "application/json");
}

// Maps a conversion result to an HTTP failure. For example, TOO_LONG gives 413 and ABORTED gives
// 499 with no field; FAILED and any other status give 422. timeout_s only goes into the message.
server_failure convert_failure(server_convert_status status, int timeout_s) {
    switch (status) {
        case SERVER_CONVERT_UNSUPPORTED:
            return {415, "unsupported audio format", "file"};
        case SERVER_CONVERT_TIMED_OUT:
            return {422, "FFmpeg conversion took longer than " + std::to_string(timeout_s) + " s", "file"};
        case SERVER_CONVERT_ABORTED:
            return {499, "client disconnected", ""};
        case SERVER_CONVERT_TOO_LONG:
            return {413, "audio longer than 4 hours", "file"};
        default:
            return {422, "FFmpeg conversion failed.", "file"};
    }
}

// Decodes the upload into the job's buffers.
std::optional<server_failure> decode_upload(const server_context &sc, const std::string &bytes, server_job &job,
                                            const std::function<bool()> &should_stop) {
    if (sc.sparams.ffmpeg_converter) {
        server_convert_params cp;
        cp.timeout_s                       = sc.sparams.convert_timeout;
        // Diarization needs the two channel buffers, so it asks ffmpeg for stereo.
        cp.stereo                          = job.params.diarize;
        cp.should_stop                     = should_stop;
        const server_convert_status status = server_convert_upload(bytes, cp, job.pcmf32, job.pcmf32s);
        if (status == SERVER_CONVERT_OK) return std::nullopt;
        // An abort caused by shutdown is reported as 503, not as a client disconnect.
        if (status == SERVER_CONVERT_ABORTED && sc.stopping) return server_failure{503, "server shutting down", ""};
        fprintf(stderr, "error: ffmpeg conversion of '%s' failed\n", server_log_text(job.file_name).c_str());
        return convert_failure(status, sc.sparams.convert_timeout);
    }
    // Without ffmpeg, the upload is decoded in-process, and a failure is a 400 on "file".
    if (!read_audio_buffer(bytes.data(), bytes.size(), job.pcmf32, job.pcmf32s, job.params.diarize)) {
        fprintf(stderr, "error: failed to read audio data\n");
        return server_failure{400, "failed to read audio data", "file"};
    }
    return std::nullopt;
}

// An English-only model ignores the language and translation settings;
// language detection asks the library to detect.
void adjust_for_model(sorvan_params &params, bool multilingual) {
    // The warning is printed only when a setting actually changes. Detection is applied
    // afterwards, so "auto" replaces even the "en" forced here.
    if (!multilingual && (params.language != "en" || params.translate)) {
        params.language  = "en";
        params.translate = false;
        fprintf(stderr, "%s: WARNING: model is not multilingual, ignoring language and translation options\n",
                "operator()");
    }
    if (params.detect_language) params.language = "auto";
}

void print_processing(const sorvan_params &params, const std::string &name, size_t n_samples) {
    // The first figure is threads times processors, set against the hardware's thread count.
    fprintf(stderr, "\nsystem_info: n_threads = %d / %d | %s\n\n", params.threads * params.processors,
            (int)std::thread::hardware_concurrency(), sorvan_print_system_info());
    fprintf(stderr,
            "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, lang = %s, task = %s, "
            "%stimestamps = %d ...\n",
            "operator()", name.c_str(), (int)n_samples, (float)n_samples / COMMON_SAMPLE_RATE, params.threads,
            params.processors, server_log_text(params.language).c_str(), params.translate ? "translate" : "transcribe",
            params.tinydiarize ? "tdrz = 1, " : "", params.no_timestamps ? 0 : 1);
    fprintf(stderr, "\n");
}

// Adapter from the C abort callback to the std::function. An empty function never stops the run.
bool poll_stop(void *user_data) {
    const auto *stop = static_cast<const std::function<bool()> *>(user_data);
    return *stop && (*stop)();
}

} // namespace

server_failure server_busy_failure() {
    return {429, "too many transcription requests; try again later", ""};
}

void server_set_retry_after(httplib::Response &res, int status) {
    // Only a full queue (429) or a shutdown (503) asks the client to retry, after 5 seconds.
    if (status == 429 || status == 503) res.set_header("Retry-After", std::to_string(k_retry_after_s));
}

// Checks run in order: a multipart body (415), then a "file" field (400), then the form's own
// values, then decoding. No step takes sc.mutex, so decoding can overlap another job's run.
std::optional<server_failure> server_prepare_job(server_context &sc, const httplib::Request &req, server_job &job,
                                                 const std::function<bool()> &should_stop) {
    if (!req.is_multipart_form_data()) {
        return server_failure{415, "the body must be a multipart form (multipart/form-data)", ""};
    }
    if (!req.has_file("file")) {
        fprintf(stderr, "error: no 'file' field in the request\n");
        return server_failure{400, "no 'file' field in the request", "file"};
    }
    // Every request starts from the start-up options and leaves them untouched.
    job.params = sc.params;
    // Form values are applied to the job's copy only.
    if (std::optional<server_failure> failure = server_apply_form(req, job.params)) return failure;
    const httplib::MultipartFormData file = req.get_file_value("file");
    job.file_name                         = file.filename;
    printf("Received request: %s\n", server_log_text(job.file_name).c_str());
    fflush(stdout);
    if (std::optional<server_failure> failure = decode_upload(sc, file.content, job, should_stop)) return failure;
    printf("Successfully loaded %s\n", server_log_text(job.file_name).c_str());
    return std::nullopt;
}

std::optional<server_failure> server_run_job(server_context &sc, server_job &job, const server_run_hooks &hooks,
                                             const std::function<void()> &finish) {
    // sc.mutex is held for the whole run, so only one job uses sc.ctx at a time. Checking stopping
    // under the lock gives a 503 to a job that was waiting behind a run.
    const std::lock_guard<std::mutex> guard(sc.mutex);
    if (sc.stopping) return server_failure{503, "server shutting down", ""};
    sorvan_params &params = job.params;
    adjust_for_model(params, sorvan_is_multilingual(sc.ctx));
    const std::string name = server_log_text(job.file_name);
    print_processing(params, name, job.pcmf32.size());
    printf("Running sorvan inference on %s\n", name.c_str());
    fflush(stdout);

    sorvan_print_user_data print_data = {&params, &job.pcmf32s, 0};
    // const_cast because the abort callback takes a void pointer; poll_stop only reads through it.
    sorvan_full_params wparams =
        server_full_params(params, &print_data, poll_stop, const_cast<std::function<bool()> *>(&hooks.should_stop));
    // The caller's segment callback is set only when one is given; otherwise server_full_params'
    // setting stays.
    if (hooks.on_segment) {
        wparams.new_segment_callback           = hooks.on_segment;
        wparams.new_segment_callback_user_data = hooks.on_segment_data;
    }
    if (sorvan_full_parallel(sc.ctx, wparams, job.pcmf32.data(), (int)job.pcmf32.size(), params.processors) != 0) {
        // Shutdown is checked before should_stop because should_stop is also true while stopping.
        // A run that stopped for neither reason is a 500.
        if (sc.stopping) return server_failure{503, "server shutting down", ""};
        if (hooks.should_stop && hooks.should_stop()) {
            fprintf(stderr, "client disconnected, aborted processing\n");
            return server_failure{499, "client disconnected", ""};
        }
        fprintf(stderr, "%s: failed to process audio\n", sc.program.c_str());
        return server_failure{500, "failed to process audio", ""};
    }
    // finish runs only on success and while sc.mutex is still held, so it reads this job's results
    // from sc.ctx before another run replaces them.
    if (finish) finish();
    return std::nullopt;
}

void server_handle_inference(server_context &sc, const httplib::Request &req, httplib::Response &res) {
    // The admission lives on the stack for the whole request, run included, because this route
    // answers before returning.
    const server_queue_place place(sc.queue);
    if (!place.admitted()) return answer_json_error(res, server_busy_failure());
    const server_connection conn            = server_connection_of(req);
    const std::function<bool()> should_stop = [&] { return sc.stopping || server_connection_closed(conn); };

    server_job job;
    if (std::optional<server_failure> failure = server_prepare_job(sc, req, job, should_stop)) {
        return answer_json_error(res, *failure);
    }
    server_run_hooks hooks;
    hooks.should_stop                           = should_stop;
    const std::optional<server_failure> failure = server_run_job(sc, job, hooks, [&] {
        // The original routes' answer is built from the context, the job's settings and both
        // sample buffers.
        const server_answer answer = server_format_result(sc.ctx, job.params, job.pcmf32, job.pcmf32s);
        res.set_content(answer.body, answer.content_type);
    });
    if (failure) answer_json_error(res, *failure);
}
