// server-routes.cpp: the routes of sorvan-server other than transcription: page, reload, health, errors.
#include "server-routes.h"

#include "server-inference.h"
#include "server-page.h"
#include "server-response.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

void answer_json_error(httplib::Response &res, const std::string &message) {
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

bool readable_file(const std::string &path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && std::ifstream(path).good();
}

void handle_load(server_context &sc, const httplib::Request &req, httplib::Response &res) {
    const std::lock_guard<std::mutex> guard(sc.mutex);
    sc.model_state = SERVER_STATE_LOADING;
    if (!req.has_file("model")) {
        fprintf(stderr, "error: no 'model' field in the request\n");
        answer_json_error(res, "no 'model' field in the request");
        return;
    }
    const std::string model = req.get_file_value("model").content;
    if (!readable_file(model) || !in_model_directory(model, sc.params.model)) {
        fprintf(stderr, "error: 'model': %s not found!\n", model.c_str());
        answer_json_error(res, "model not found!");
        return;
    }
    // The new model is loaded before the old one goes, so a file that
    // does not load leaves the server running on the model it had.
    sorvan_context *ctx = sorvan_init_from_file_with_params(model.c_str(), sc.cparams);
    if (!ctx) {
        fprintf(stderr, "error: model init failed, the previous model stays loaded\n");
        answer_json_error(res, "model init failed");
        return;
    }
    sorvan_free(sc.ctx);
    sc.ctx = ctx;
    sorvan_ctx_init_openvino_encoder(sc.ctx, nullptr, sc.params.ov_e_device.c_str(), nullptr);
    sc.model_state = SERVER_STATE_READY;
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

// Answers a handler already wrote pass through unchanged (the health
// check's 503, a run's 500 or 499); bare error statuses of the HTTP
// library get a text body.
httplib::Server::HandlerResponse handle_error(const httplib::Request &req, httplib::Response &res) {
    if (!res.body.empty() || res.status == 500) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 400) {
        res.set_content("Invalid request", "text/plain");
    } else {
        res.status = 404;
        res.set_content("File Not Found (" + req.path + ")", "text/plain");
    }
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
    sc.model_state = SERVER_STATE_READY;
    return true;
}

void server_install(httplib::Server &svr, server_context &sc) {
    svr.set_default_headers({{"Server", "sorvan"},
                             {"Access-Control-Allow-Origin", "*"},
                             {"Access-Control-Allow-Headers", "content-type, authorization"}});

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

    svr.set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) { handle_exception(res, ep); });
    svr.set_error_handler(httplib::Server::HandlerWithResponse(handle_error));
    svr.set_read_timeout(sc.sparams.read_timeout, 0);
    svr.set_write_timeout(sc.sparams.write_timeout, 0);
}
