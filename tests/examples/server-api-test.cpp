// server-api-test.cpp: the standard transcription API of sorvan-server over real HTTP on loopback:
// every response format of both routes, word times, the model list, error objects with their
// statuses, and streaming as server-sent events that arrive while the run is still going.
#include "server-fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace server_test;

// api() sends model and temperature_inc "0" before the case's own fields. The verbose check relies
// on the temperature of 0 in every segment. Audio defaults to the tone WAV; null sends no file
// part at all ("no file" case).
class ServerApi : public ServerHttp {
  public:
    httplib::Result api(const std::string &route, const fields &more, const std::string *audio = &tone_wav()) {
        fields all = {{"model", "any-model"}, {"temperature_inc", "0"}};
        // Fields form a sequence of pairs appended at the end, so a key can appear more than once,
        // as timestamp_granularities[] does below.
        all.insert(all.end(), more.begin(), more.end());
        return post(route, audio, all);
    }
};

TEST_F(ServerApi, EveryResponseFormat) {
    start();
    const httplib::Result as_json = api("/v1/audio/transcriptions", {});
    ASSERT_TRUE(as_json);
    ASSERT_EQ(as_json->status, 200) << as_json->body;
    EXPECT_EQ(as_json->get_header_value("Content-Type"), "application/json");
    const json j = json::parse(as_json->body);
    // The plain JSON format has exactly one member, "text".
    EXPECT_EQ(j.size(), 1u);
    const std::string text = j.at("text");
    EXPECT_FALSE(text.empty());

    const struct {
        const char *format;
        const char *content_type;
        std::string starts;
    } cases[] = {
        {"text", "text/plain; charset=utf-8", text},
        {"srt", "application/x-subrip", "1\n00:00:00,000 --> "},
        {"vtt", "text/vtt", "WEBVTT\n\n00:00:00.000 --> "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        const httplib::Result res = api("/v1/audio/transcriptions", {{"response_format", c.format}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
        EXPECT_EQ(res->body.rfind(c.starts, 0), 0u) << res->body;
    }

    // Word times appear only when "word" is among the granularities; the segments_only request
    // below checks that "words" is absent without it.
    const httplib::Result verbose = api("/v1/audio/transcriptions", {{"response_format", "verbose_json"},
                                                                     {"timestamp_granularities[]", "segment"},
                                                                     {"timestamp_granularities[]", "word"}});
    ASSERT_TRUE(verbose);
    ASSERT_EQ(verbose->status, 200) << verbose->body;
    const json v = json::parse(verbose->body);
    EXPECT_EQ(v["task"], "transcribe");
    EXPECT_EQ(v["text"], text);
    // The expected duration of 1.0 s is the length of tone_wav, and word ends may not exceed it
    // beyond a rounding tolerance.
    EXPECT_DOUBLE_EQ(v["duration"].get<double>(), 1.0);
    ASSERT_FALSE(v["segments"].empty());
    for (const json &s : v["segments"]) {
        EXPECT_LE(s["start"].get<double>(), s["end"].get<double>());
        EXPECT_FLOAT_EQ(s["temperature"].get<float>(), 0.0f);
        EXPECT_GT(s["compression_ratio"].get<double>(), 0.0);
    }
    ASSERT_TRUE(v.contains("words"));
    for (const json &w : v["words"]) {
        EXPECT_FALSE(w["word"].get<std::string>().empty());
        EXPECT_LE(w["start"].get<double>(), w["end"].get<double>());
        EXPECT_LE(w["end"].get<double>(), 1.0 + 1e-9);
    }

    const httplib::Result segments_only = api("/v1/audio/transcriptions", {{"response_format", "verbose_json"}});
    ASSERT_TRUE(segments_only);
    EXPECT_FALSE(json::parse(segments_only->body).contains("words"));

    const httplib::Result translated = api("/v1/audio/translations", {{"response_format", "verbose_json"}});
    ASSERT_TRUE(translated);
    ASSERT_EQ(translated->status, 200) << translated->body;
    // The translations route gives the same shape, with "translate" as its task.
    EXPECT_EQ(json::parse(translated->body)["task"], "translate");
}

TEST_F(ServerApi, ModelListAndRequestPath) {
    // request_path prefixes every route: the model list and the transcription route are both
    // reached under /api.
    sc.sparams.request_path = "/api";
    start();
    const httplib::Result res = client->Get("/api/v1/models");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const json j = json::parse(res->body);
    EXPECT_EQ(j["object"], "list");
    ASSERT_EQ(j["data"].size(), 1u);
    // The list has exactly one entry, and its id is "model" whatever model name the request sent.
    EXPECT_EQ(j["data"][0]["id"], "model");
    EXPECT_EQ(j["data"][0]["object"], "model");
    EXPECT_GT(j["data"][0]["created"].get<int64_t>(), 1600000000);
    EXPECT_EQ(j["data"][0]["owned_by"], "sorvan");
    const httplib::Result moved = api("/api/v1/audio/transcriptions", {});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 200);
}

TEST_F(ServerApi, ErrorsCarryTheErrorObjectAndStatus) {
    // Every error answer is a JSON error object: a non-empty message, type invalid_request_error,
    // a code equal to the HTTP status, and param naming the form field at fault. It is null for
    // errors tied to no field, such as the wrong body type (415) or an unknown route (404).
    start();
    const struct {
        const char *name;
        std::function<httplib::Result(ServerApi &)> send;
        int status;
        std::string param; // "" for null
    } cases[] = {
        {"no file", [](ServerApi &t) { return t.api("/v1/audio/transcriptions", {}, nullptr); }, 400, "file"},
        {"undecodable audio", [](ServerApi &t) { return t.api("/v1/audio/transcriptions", {}, &garbage_bytes()); }, 400,
         "file"},
        {"unknown format",
         [](ServerApi &t) {
             return t.api("/v1/audio/transcriptions", {{"response_format", "xml"}});
         },
         400, "response_format"},
        {"unknown granularity",
         [](ServerApi &t) {
             return t.api("/v1/audio/transcriptions", {{"timestamp_granularities[]", "char"}});
         },
         400, "timestamp_granularities[]"},
        {"temperature without a number",
         [](ServerApi &t) {
             return t.api("/v1/audio/translations", {{"temperature", "warm"}});
         },
         400, "temperature"},
        {"body that is no form",
         [](ServerApi &t) { return t.client->Post("/v1/audio/transcriptions", "{}", "application/json"); }, 415, ""},
        {"unknown route", [](ServerApi &t) { return t.client->Get("/v1/nothing"); }, 404, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new client per case, so each request starts on its own connection.
        client                    = make_client();
        const httplib::Result res = c.send(*this);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        const json j = json::parse(res->body);
        ASSERT_TRUE(j.contains("error")) << res->body;
        const json &e = j["error"];
        EXPECT_TRUE(e["message"].is_string() && !e["message"].get<std::string>().empty());
        EXPECT_EQ(e["type"], "invalid_request_error");
        EXPECT_EQ(e["code"], c.status);
        if (c.param.empty())
            EXPECT_TRUE(e["param"].is_null());
        else
            EXPECT_EQ(e["param"], c.param);
    }
}

// A long input (three minutes, about 140 windows of the small model) gives many segments; the
// first delta must arrive while the run still holds the model, long before it ends.
TEST_F(ServerApi, StreamSendsEachSegmentAsItIsDecoded) {
    sc.params.no_speech_thold = 2.0f; // no window is dropped as silence
    start();
    // Three minutes of chirp at 16 kHz: 16000 * 180 samples.
    const std::string audio = wav_bytes(chirp(16000 * 180));
    std::string received;
    std::vector<std::string> events;
    bool first_delta_during_run           = false;
    httplib::MultipartFormDataItems items = {
        {"file", audio, "long.wav", "audio/wav"}, {"stream", "true", "", ""}, {"temperature_inc", "0", "", ""}};
    // The multipart body is built by hand so the answer can be read as it arrives.
    const std::string boundary = "----sorvan-test-boundary";
    // Each part gets a Content-Disposition with its name, plus a filename only when one is given.
    // The parts' own content types are not written, and the closing boundary ends with "--".
    std::string body;
    for (const auto &item : items) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + item.name + "\"";
        if (!item.filename.empty()) body += "; filename=\"" + item.filename + "\"";
        body += "\r\n\r\n" + item.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    httplib::Request req;
    req.method = "POST";
    req.path   = "/v1/audio/transcriptions";
    req.set_header("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body             = body;
    // Chunks are handed over as they arrive. Each complete event ends at a blank line ("\n\n"),
    // and a partial event stays in `received` until the next chunk completes it.
    req.content_receiver = [&](const char *data, size_t n, uint64_t, uint64_t) {
        received.append(data, n);
        for (size_t end; (end = received.find("\n\n")) != std::string::npos;) {
            events.push_back(received.substr(0, end));
            received.erase(0, end + 2);
            // Only the first event is probed, and only when it is a delta.
            if (events.size() > 1 || events.back().find("transcript.text.delta") == std::string::npos) continue;
            // try_lock failing means sc.mutex is held at the moment of the first delta; on success
            // it is released at once so the run is not held up.
            if (!sc.mutex.try_lock()) {
                first_delta_during_run = true; // the run holds the model lock until it has finished
            } else {
                sc.mutex.unlock();
            }
        }
        return true;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    // A hand-made Request is sent so its content_receiver is used; false means a transport
    // failure, named by `error`.
    ASSERT_TRUE(client->send(req, res, error)) << httplib::to_string(error);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/event-stream");
    // At least two deltas plus the final done event.
    ASSERT_GE(events.size(), 3u) << "several deltas and the final event";

    std::string joined;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        // Each delta is one "data: " line; substr(6) drops that prefix before JSON parsing.
        ASSERT_EQ(events[i].rfind("data: ", 0), 0u) << events[i];
        const json e = json::parse(events[i].substr(6));
        EXPECT_EQ(e["type"], "transcript.text.delta");
        joined += e["delta"].get<std::string>();
    }
    const json done = json::parse(events.back().substr(6));
    EXPECT_EQ(done["type"], "transcript.text.done");
    const size_t first = joined.find_first_not_of(" \t\n");
    const size_t last  = joined.find_last_not_of(" \t\n");
    // The done text must equal the concatenated deltas with spaces, tabs and newlines trimmed at
    // both ends, or "" when they held only such characters.
    EXPECT_EQ(done["text"], first == std::string::npos ? "" : joined.substr(first, last - first + 1));
    EXPECT_TRUE(first_delta_during_run) << "deltas arrive while the transcription is still running";
}

} // namespace
