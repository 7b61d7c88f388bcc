// server-routes.cpp: the routes of sorvan-server other than transcription: page, reload, health, errors.
#include "server-routes.h"

#include "server-api.h"
#include "server-convert.h"
#include "server-inference.h"
#include "server-log.h"
#include "server-page.h"
#include "server-response.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

void answer_json_error(httplib::Response &res, const std::string &message, int status) {
    res.status = status;
    res.set_content(server_error_json(message), "application/json");
}

// A model may be reloaded only from the directory of the start-up model
// (or below it), so a client cannot make the server open any file it can
// name. The canonical forms settle "..", links and relative names.
bool in_model_directory(const std::string &path, const std::string &startup_model) {
    std::error_code error;
    const fs::path file = fs::canonical(path, error);
    if (error) return false;
    const fs::path dir = fs::canonical(fs::absolute(startup_model, error).parent_path(), error);
    if (error) return false;
    const auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
    return d == dir.end();
}

// Records the loaded model for the model list.
void note_model(server_context &sc, const std::string &path) {
    const std::lock_guard<std::mutex> guard(sc.info_mutex);
    sc.model_name    = fs::path(path).stem().string();
    sc.model_created = static_cast<int64_t>(std::time(nullptr));
}

bool readable_file(const std::string &path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && std::ifstream(path).good();
}

// A failed reload leaves the loaded model serving, so the model state is
// "loading" only while a new model is actually being read.
void handle_load(server_context &sc, const httplib::Request &req, httplib::Response &res) {
    const std::lock_guard<std::mutex> guard(sc.mutex);
    if (!req.has_file("model")) {
        fprintf(stderr, "error: no 'model' field in the request\n");
        return answer_json_error(res, "no 'model' field in the request", 400);
    }
    const std::string model = req.get_file_value("model").content;
    if (!readable_file(model) || !in_model_directory(model, sc.params.model)) {
        fprintf(stderr, "error: 'model': %s not found!\n", server_log_text(model).c_str());
        return answer_json_error(res, "model not found!", 404);
    }
    // The new model is loaded before the old one goes, so a file that
    // does not load leaves the server running on the model it had.
    sc.model_state      = SERVER_STATE_LOADING;
    sorvan_context *ctx = sorvan_init_from_file_with_params(model.c_str(), sc.cparams);
    sc.model_state      = SERVER_STATE_READY;
    if (!ctx) {
        fprintf(stderr, "error: model init failed, the previous model stays loaded\n");
        return answer_json_error(res, "model init failed", 422);
    }
    sorvan_free(sc.ctx);
    sc.ctx = ctx;
    sorvan_ctx_init_openvino_encoder(sc.ctx, nullptr, sc.params.ov_e_device.c_str(), nullptr);
    note_model(sc, model);
    res.set_content("Load was successful!", "application/text");
}

void handle_health(const server_context &sc, httplib::Response &res) {
    if (sc.model_state == SERVER_STATE_READY) {
        res.set_content(R"({"status":"ok"})", "application/json");
    } else {
        res.status = 503;
        res.set_content(R"({"status":"loading model"})", "application/json");
    }
}

void handle_exception(httplib::Response &res, const std::exception_ptr &ep) {
    std::string message = "Unknown Exception";
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception &e) {
        message = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content("500 Internal Server Error\n" + message, "text/plain");
}

const char *status_text(int status) {
    switch (status) {
        case 400:
            return "Invalid request";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Internal Server Error";
    }
}

// Answers a handler already wrote pass through unchanged. Bare error
// statuses of the HTTP library keep their status and get a text body, or
// the API's error object under its routes.
httplib::Server::HandlerResponse handle_error(const std::string &api_prefix, const httplib::Request &req,
                                              httplib::Response &res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const std::string message =
        res.status == 404 ? "File Not Found (" + req.path + ")" : std::string(status_text(res.status));
    if (req.path.rfind(api_prefix, 0) == 0) {
        res.set_content(server_api_error_json({res.status, message, ""}), "application/json");
    } else {
        res.set_content(message, "text/plain");
    }
    return httplib::Server::HandlerResponse::Handled;
}

// Refuses a transcription before its body is read when the queue is full,
// so a burst of uploads is not buffered only to be turned away.
httplib::Server::HandlerResponse refuse_when_busy(server_context &sc, const std::vector<std::string> &paths,
                                                  const httplib::Request &req, httplib::Response &res) {
    if (req.method != "POST" || !server_queue_full(sc.queue)) return httplib::Server::HandlerResponse::Unhandled;
    if (std::find(paths.begin(), paths.end(), req.path) == paths.end()) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    const server_failure busy = server_busy_failure();
    res.status                = busy.status;
    server_set_retry_after(res, busy.status);
    const bool api = req.path != sc.sparams.request_path + sc.sparams.inference_path;
    res.set_content(api ? server_api_error_json(busy) : server_error_json(busy.message), "application/json");
    return httplib::Server::HandlerResponse::Handled;
}

} // namespace

bool server_load_model(server_context &sc) {
    sc.ctx = sorvan_init_from_file_with_params(sc.params.model.c_str(), sc.cparams);
    if (!sc.ctx) {
        fprintf(stderr, "error: failed to initialize sorvan context\n");
        return false;
    }
    sorvan_ctx_init_openvino_encoder(sc.ctx, nullptr, sc.params.ov_e_device.c_str(), nullptr);
    note_model(sc, sc.params.model);
    sc.model_state = SERVER_STATE_READY;
    return true;
}

void server_install(httplib::Server &svr, server_context &sc) {
    svr.set_default_headers({{"Server", "sorvan"},
                             {"Access-Control-Allow-Origin", "*"},
                             {"Access-Control-Allow-Headers", "content-type, authorization"}});
    sc.queue.capacity = sc.sparams.queue_size;

    const std::string page  = server_page_html(sc.sparams);
    const std::string base  = sc.sparams.request_path;
    const std::string infer = base + sc.sparams.inference_path;
    svr.Get(base + "/",
            [page](const httplib::Request &, httplib::Response &res) { res.set_content(page, "text/html"); });
    svr.Options(infer, [](const httplib::Request &, httplib::Response &) {});
    svr.Post(infer,
             [&sc](const httplib::Request &req, httplib::Response &res) { server_handle_inference(sc, req, res); });
    svr.Post(base + "/load", [&sc](const httplib::Request &req, httplib::Response &res) { handle_load(sc, req, res); });
    svr.Get(base + "/health", [&sc](const httplib::Request &, httplib::Response &res) { handle_health(sc, res); });
    server_api_install(svr, sc);

    const std::vector<std::string> queued = {infer, base + SERVER_API_TRANSCRIPTIONS, base + SERVER_API_TRANSLATIONS};
    svr.set_pre_routing_handler([&sc, queued](const httplib::Request &req, httplib::Response &res) {
        return refuse_when_busy(sc, queued, req, res);
    });
    svr.set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) { handle_exception(res, ep); });
    const std::string api_prefix = base + "/v1/";
    svr.set_error_handler(
        httplib::Server::HandlerWithResponse([api_prefix](const httplib::Request &req, httplib::Response &res) {
            return handle_error(api_prefix, req, res);
        }));

    // Each connection holds a worker while it is open; with many workers and
    // short read timeouts, slow clients cannot take them all.
    const size_t workers = static_cast<size_t>(std::max(sc.sparams.http_threads, sc.sparams.queue_size + 8));
    svr.new_task_queue   = [workers] { return new httplib::ThreadPool(workers); };
    svr.set_payload_max_length(static_cast<size_t>(sc.sparams.max_upload_mb) * 1000 * 1000);
    svr.set_read_timeout(sc.sparams.read_timeout, 0);
    svr.set_write_timeout(sc.sparams.write_timeout, 0);
    svr.set_keep_alive_timeout(5);
}

void server_stop(httplib::Server &svr, server_context &sc) {
    sc.stopping = true;
    server_convert_kill_all();
    svr.stop();
}
