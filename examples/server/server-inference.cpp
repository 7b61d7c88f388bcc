// server-inference.cpp: the transcription route of sorvan-server.
#include "server-inference.h"

#include "common-audio.h"
#include "common-print.h"
#include "server-connection.h"
#include "server-convert.h"
#include "server-request.h"
#include "server-response.h"

#include <cstdio>
#include <thread>

namespace {

void answer_json_error(httplib::Response &res, const std::string &message, int status = 200) {
    res.status = status;
    res.set_content(server_error_json(message), "application/json");
}

// Decodes the upload into the buffers; false after the error answer.
bool decode_upload(const server_context &sc, const httplib::MultipartFormData &file, const sorvan_params &params,
                   std::vector<float> &pcmf32, std::vector<std::vector<float>> &pcmf32s, httplib::Response &res) {
    if (sc.sparams.ffmpeg_converter) {
        const std::string error =
            server_convert_upload(file.content, sc.sparams.tmp_dir, pcmf32, pcmf32s, params.diarize);
        if (!error.empty()) answer_json_error(res, error);
        return error.empty();
    }
    if (!read_audio_buffer(file.content.data(), file.content.size(), pcmf32, pcmf32s, params.diarize)) {
        fprintf(stderr, "error: failed to read audio data\n");
        answer_json_error(res, "failed to read audio data");
        return false;
    }
    return true;
}

// An English-only model ignores the language and translation settings;
// language detection asks the library to detect.
void adjust_for_model(sorvan_params &params, bool multilingual) {
    if (!multilingual && (params.language != "en" || params.translate)) {
        params.language  = "en";
        params.translate = false;
        fprintf(stderr, "%s: WARNING: model is not multilingual, ignoring language and translation options\n",
                "operator()");
    }
    if (params.detect_language) params.language = "auto";
}

void print_processing(const sorvan_params &params, const std::string &name, size_t n_samples) {
    fprintf(stderr, "\nsystem_info: n_threads = %d / %d | %s\n\n", params.threads * params.processors,
            (int)std::thread::hardware_concurrency(), sorvan_print_system_info());
    fprintf(stderr,
            "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, lang = %s, task = %s, "
            "%stimestamps = %d ...\n",
            "operator()", name.c_str(), (int)n_samples, (float)n_samples / COMMON_SAMPLE_RATE, params.threads,
            params.processors, params.language.c_str(), params.translate ? "translate" : "transcribe",
            params.tinydiarize ? "tdrz = 1, " : "", params.no_timestamps ? 0 : 1);
    fprintf(stderr, "\n");
}

} // namespace

void server_handle_inference(server_context &sc, const httplib::Request &req, httplib::Response &res) {
    const std::lock_guard<std::mutex> guard(sc.mutex);
    if (!req.has_file("file")) {
        fprintf(stderr, "error: no 'file' field in the request\n");
        answer_json_error(res, "no 'file' field in the request");
        return;
    }
    // Every request starts from the start-up options and leaves them untouched.
    sorvan_params params = sc.params;
    server_apply_form(req, params);
    const httplib::MultipartFormData file = req.get_file_value("file");
    printf("Received request: %s\n", file.filename.c_str());

    std::vector<float> pcmf32;
    std::vector<std::vector<float>> pcmf32s;
    if (!decode_upload(sc, file, params, pcmf32, pcmf32s, res)) return;

    printf("Successfully loaded %s\n", file.filename.c_str());
    adjust_for_model(params, sorvan_is_multilingual(sc.ctx));
    print_processing(params, file.filename, pcmf32.size());
    printf("Running sorvan inference on %s\n", file.filename.c_str());
    fflush(stdout);

    sorvan_print_user_data print_data = {&params, &pcmf32s, 0};
    const server_connection conn      = server_connection_of(req);
    const sorvan_full_params wparams =
        server_full_params(params, &print_data, server_connection_abort, const_cast<server_connection *>(&conn));
    if (sorvan_full_parallel(sc.ctx, wparams, pcmf32.data(), (int)pcmf32.size(), params.processors) != 0) {
        if (server_connection_closed(conn)) {
            fprintf(stderr, "client disconnected, aborted processing\n");
            answer_json_error(res, "client disconnected", 499);
        } else {
            fprintf(stderr, "%s: failed to process audio\n", sc.program.c_str());
            answer_json_error(res, "failed to process audio", 500);
        }
        return;
    }
    const server_answer answer = server_format_result(sc.ctx, params, pcmf32, pcmf32s);
    res.set_content(answer.body, answer.content_type);
}
