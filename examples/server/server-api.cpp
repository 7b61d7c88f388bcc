// server-api.cpp: the de-facto standard transcription API beside the original routes.
#include "server-api.h"

#include "server-connection.h"
#include "server-inference.h"
#include "server-request.h"
#include "server-response.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace {

using json = nlohmann::ordered_json;

// Sets the failure's status, adds Retry-After for a 429 or 503, and writes the body in the API's
// nested error shape from server_api_error_json, not the message-only shape the original routes
// use.
void answer_api_error(httplib::Response &res, const server_failure &failure) {
    res.status = failure.status;
    server_set_retry_after(res, failure.status);
    res.set_content(server_api_error_json(failure), "application/json");
}

// An exact, case-sensitive match against the five formats the API accepts.
bool known_format(const std::string &format) {
    return format == "json" || format == "text" || format == "srt" || format == "vtt" || format == "verbose_json";
}

// The API's own fields: whether to stream, and whether words are asked for. A value outside the
// API's choices is a 400 naming the field.
std::optional<server_failure> read_api_fields(const httplib::Request &req, const sorvan_params &params, bool &stream,
                                              bool &words) {
    // The format comes from params that server_prepare_job has already filled from the form, so
    // any value outside the five is refused here with a 400 that names the field.
    if (!known_format(params.response_format)) {
        return server_failure{400, "response_format must be one of json, text, srt, vtt, verbose_json",
                              "response_format"};
    }
    // The field may repeat, and every value is checked. With ["segment", "word"], words ends true;
    // with only "segment", or with the field absent, words keeps the caller's value (false).
    const auto [first, last] = req.files.equal_range("timestamp_granularities[]");
    for (auto it = first; it != last; ++it) {
        const std::string &value = it->second.content;
        if (value != "segment" && value != "word") {
            return server_failure{400, "timestamp_granularities[] must be segment or word",
                                  "timestamp_granularities[]"};
        }
        words = words || value == "word";
    }
    // A missing "stream" field means no streaming; server_form_bool decides which texts count as
    // true.
    stream = req.has_file("stream") && server_form_bool(req.get_file_value("stream").content);
    return std::nullopt;
}

// One server-sent event: a "data:" line, then the blank line that ends the event.
std::string event(const json &data) {
    return "data: " + server_json_dump(data) + "\n\n";
}

// What the segment callback of a streamed run needs.
struct stream_target {
    // Set each time the content provider runs, to the sink of that response.
    httplib::DataSink *sink = nullptr;
    // Set at the first failed write. After that, nothing more is written, and should_stop sees it
    // and aborts the run.
    bool client_gone        = false;
};

// The new segments are the last n_new of the state's total. With end = 7 and n_new = 2, segments 5
// and 6 are sent, one delta event each, and the loop stops early once a write fails.
void send_deltas(sorvan_context *, sorvan_state *state, int n_new, void *user_data) {
    auto *target  = static_cast<stream_target *>(user_data);
    const int end = sorvan_full_n_segments_from_state(state);
    for (int i = end - n_new; i < end && !target->client_gone; ++i) {
        const std::string text = sorvan_full_get_segment_text_from_state(state, i);
        const std::string data = event({{"type", "transcript.text.delta"}, {"delta", text}});
        if (!target->sink->write(data.data(), data.size())) target->client_gone = true;
    }
}

// Answers as a stream of events; the run happens while the answer is being written.
void answer_stream(server_context &sc, std::shared_ptr<server_job> job, std::shared_ptr<server_queue_place> place,
                   server_connection conn, httplib::Response &res) {
    res.set_header("Cache-Control", "no-cache");
    // The provider runs when httplib writes the answer, after the handler has returned. So job,
    // place and conn are captured by value: the shared pointers keep the job and the queue
    // admission alive until the stream ends.
    res.set_chunked_content_provider("text/event-stream", [&sc, job, place, conn](size_t, httplib::DataSink &sink) {
        stream_target target{&sink, false};
        server_run_hooks hooks;
        hooks.on_segment      = send_deltas;
        hooks.on_segment_data = &target;
        // Besides shutdown and a closed socket, a failed event write also stops the run.
        hooks.should_stop     = [&] { return sc.stopping || target.client_gone || server_connection_closed(conn); };
        std::string last;
        // The done event, with the whole text, is built only on success. On failure the error JSON
        // is parsed back so it goes out as a nested object in the event.
        const std::optional<server_failure> failure = server_run_job(sc, *job, hooks, [&] {
            last = event({{"type", "transcript.text.done"}, {"text", server_api_text(sc.ctx)}});
        });
        if (failure) last = event(json::parse(server_api_error_json(*failure)));
        // Nothing more is written to a client whose write already failed, but the chunked stream
        // is still ended.
        if (!target.client_gone) sink.write(last.data(), last.size());
        sink.done();
        return true;
    });
}

// The order of steps: queue admission (429 before the upload is read), the connection lookup, form
// and decoding, then the API's own fields. A bad response_format is therefore reported only after
// the audio has been decoded.
void handle_transcription(server_context &sc, const httplib::Request &req, httplib::Response &res, bool translate) {
    // Held in a shared pointer so a streamed answer can keep the admission after this handler
    // returns.
    auto place = std::make_shared<server_queue_place>(sc.queue);
    if (!place->admitted()) return answer_api_error(res, server_busy_failure());
    const server_connection conn            = server_connection_of(req);
    const std::function<bool()> should_stop = [&] { return sc.stopping || server_connection_closed(conn); };

    auto job = std::make_shared<server_job>();
    if (std::optional<server_failure> failure = server_prepare_job(sc, req, *job, should_stop)) {
        return answer_api_error(res, *failure);
    }
    // This only forces translation on for the translations route. On the transcriptions route, a
    // translate value from the form is left as it is.
    if (translate) job->params.translate = true;
    bool stream = false, words = false;
    if (std::optional<server_failure> failure = read_api_fields(req, job->params, stream, words)) {
        return answer_api_error(res, *failure);
    }
    // Returns at once; the run happens later, inside the content provider.
    if (stream) return answer_stream(sc, job, place, conn, res);

    server_run_hooks hooks;
    hooks.should_stop                           = should_stop;
    // The formatter is given the words flag and the sample count, and runs inside server_run_job
    // while the result in sc.ctx is current.
    const std::optional<server_failure> failure = server_run_job(sc, *job, hooks, [&] {
        const server_answer answer =
            server_api_result(sc.ctx, job->params, job->params.response_format, words, job->pcmf32.size());
        res.set_content(answer.body, answer.content_type);
    });
    // A failure replaces any content with the API error.
    if (failure) answer_api_error(res, *failure);
}

// Lists the one loaded model in the form
// {"object":"list","data":[{"id","object","created","owned_by"}]}. ordered_json keeps the keys in
// insertion order.
void handle_models(server_context &sc, httplib::Response &res) {
    json model = json::object();
    {
        // The model name and creation time are copied under sc.info_mutex, and the lock is
        // released before the answer is built.
        const std::lock_guard<std::mutex> guard(sc.info_mutex);
        model["id"]      = sc.model_name;
        model["object"]  = "model";
        model["created"] = sc.model_created;
    }
    model["owned_by"] = "sorvan";
    res.set_content(server_json_dump(json{{"object", "list"}, {"data", json::array({model})}}), "application/json");
}

} // namespace

// Both POST routes are built from one loop, each capturing its own translate flag, under the
// configured request path. Each gets an empty OPTIONS handler for preflights. The models route
// gets none, and sc is captured by reference.
void server_api_install(httplib::Server &svr, server_context &sc) {
    const std::string base = sc.sparams.request_path;
    const auto preflight   = [](const httplib::Request &, httplib::Response &) {};
    for (const bool translate : {false, true}) {
        const std::string path = base + (translate ? SERVER_API_TRANSLATIONS : SERVER_API_TRANSCRIPTIONS);
        svr.Post(path, [&sc, translate](const httplib::Request &req, httplib::Response &res) {
            handle_transcription(sc, req, res, translate);
        });
        svr.Options(path, preflight);
    }
    svr.Get(base + SERVER_API_MODELS,
            [&sc](const httplib::Request &, httplib::Response &res) { handle_models(sc, res); });
}
