// server-http-test.cpp: sorvan-server's routes over real HTTP: a server on an ephemeral port in this
// process, a small random model, and httplib's client. Transcription in every format, errors,
// settings that do not outlive their request, reload and health, the request path, static files,
// and the connection-closed test.
#include "server-connection.h"
#include "server-fixture.h"
#include "server-log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace server_test;

// Checks a JSON error answer against its exact body, built by concatenation, so `message` must
// already be in the form the server writes between the quotes. The status defaults to 200, so
// callers that expect an error code must pass it. A failed ASSERT here returns only from this
// helper, and the calling test goes on.
void expect_error(const httplib::Result &res, const std::string &message, int status = 200) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, "{\"error\":\"" + message + "\"}");
}

// Both the JSON route and the HTML page must carry the same default headers, so the headers are
// checked on /health and the page is checked for its markup.
TEST_F(ServerHttp, HealthPageAndDefaultHeaders) {
    start();
    const httplib::Result health = client->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "{\"status\":\"ok\"}");
    EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(health->get_header_value("Server"), "sorvan");
    EXPECT_EQ(health->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(health->get_header_value("Access-Control-Allow-Headers"), "content-type, authorization");

    const httplib::Result page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
    // The page names the port the server was bound to, so the expected curl lines are built from
    // the fixture's `port`. Each fragment is looked for as a substring, so their order and the
    // markup around them are free.
    for (const std::string &part :
         std::vector<std::string>{"<title>Sorvan Server</title>", "<h1>Sorvan Server</h1>", "<h2>/inference</h2>",
                                  "curl 127.0.0.1:" + std::to_string(port) + "/inference \\",
                                  "curl 127.0.0.1:" + std::to_string(port) + "/load \\",
                                  "<form action=\"/inference\" method=\"POST\" enctype=\"multipart/form-data\">",
                                  "name=\"file\" accept=\"audio/*\" required", "<option value=\"verbose_json\">"}) {
        EXPECT_NE(page->body.find(part), std::string::npos) << part;
    }
}

// A CORS preflight with origin, method and header requests gets 200, an empty body, and the same
// allow headers as ordinary answers.
TEST_F(ServerHttp, CorsPreflight) {
    start();
    const httplib::Result res = client->Options("/inference", {{"Origin", "http://example.test"},
                                                               {"Access-Control-Request-Method", "POST"},
                                                               {"Access-Control-Request-Headers", "content-type"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "content-type, authorization");
}

// `transcribe` sends temperature_inc 0, so every run here decodes the same way. The JSON text is
// taken as the reference that the other formats are compared with.
TEST_F(ServerHttp, TranscribesInEveryFormat) {
    start();
    const httplib::Result as_json = transcribe({});
    ASSERT_TRUE(as_json);
    ASSERT_EQ(as_json->status, 200) << as_json->body;
    EXPECT_EQ(as_json->get_header_value("Content-Type"), "application/json");
    const json j = json::parse(as_json->body);
    ASSERT_TRUE(j.contains("text")) << as_json->body;
    const std::string text = j["text"];

    const httplib::Result as_text = transcribe({{"response_format", "text"}});
    ASSERT_TRUE(as_text);
    EXPECT_EQ(as_text->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    // The plain-text format carries the same text as the JSON, byte for byte, with no wrapping.
    EXPECT_EQ(as_text->body, text) << "the same run gives the same text";

    const httplib::Result as_verbose = transcribe({{"response_format", "verbose_json"}});
    ASSERT_TRUE(as_verbose);
    const json v = json::parse(as_verbose->body);
    EXPECT_EQ(v["task"], "transcribe");
    EXPECT_EQ(v["language"], "english");
    // The verbose duration is expected to be exactly 1.0 seconds for the tone file.
    EXPECT_DOUBLE_EQ(v["duration"].get<double>(), 1.0);
    EXPECT_EQ(v["text"], text);
    std::string joined;
    // Each segment's text is joined with a newline after it, and the result must equal the whole
    // text. For example, segments "a" and "b" give "a\nb\n".
    for (const json &s : v["segments"]) joined += s["text"].get<std::string>() + "\n";
    EXPECT_EQ(joined, text);
    // Without this check, an empty segment list would make both `joined` and `text` empty, and the
    // comparison above would pass without testing anything.
    ASSERT_FALSE(v["segments"].empty()) << "the model decodes something for the tone";
    EXPECT_TRUE(v.contains("language_probabilities"));

    // With offset_n 10 the first SRT cue is expected to be numbered 11, so cue numbers start at
    // offset_n + 1.
    const httplib::Result as_srt = transcribe({{"response_format", "srt"}, {"offset_n", "10"}});
    ASSERT_TRUE(as_srt);
    EXPECT_EQ(as_srt->get_header_value("Content-Type"), "application/x-subrip");
    // `rfind(prefix, 0)` can only match at position 0, so a result of 0 means the body starts with
    // the prefix.
    EXPECT_EQ(as_srt->body.rfind("11\n00:00:", 0), 0u) << as_srt->body;

    const httplib::Result as_vtt = transcribe({{"response_format", "vtt"}});
    ASSERT_TRUE(as_vtt);
    EXPECT_EQ(as_vtt->get_header_value("Content-Type"), "text/vtt");
    EXPECT_EQ(as_vtt->body.rfind("WEBVTT\n\n", 0), 0u);
}

// One request that must fail, and the answer it must get.
struct failure_case {
    // Shown through SCOPED_TRACE, so a failure names its case.
    const char *name;
    // Builds and sends the request through the fixture, so a case can use the multipart helpers or
    // the raw client.
    std::function<httplib::Result(ServerHttp &)> send;
    int status;
    // Compared exactly, so the whole error body must match, not just part of it.
    std::string body; // the JSON error body, or the text body when the type is text/plain
    // JSON unless the case overrides it; the size and URI refusals expect text/plain instead.
    std::string content_type = "application/json";
};

// The one-megabyte limit is set before start(), because the fixture hands its settings to the
// server there. The oversized cases below send 2 << 20 = 2097152 bytes, which is over that limit.
TEST_F(ServerHttp, FailuresAnswerWithTheirStatus) {
    sc.sparams.max_upload_mb = 1;
    start();
    const std::string models = (dir / "models").string();
    // broken.bin is written after start() but before the reload case runs, so the file exists when
    // /load reads it.
    std::ofstream(dir / "models" / "broken.bin") << "not a model";
    // Declared here because the "empty file" lambda captures it by reference and uses it inside
    // the loop below.
    const std::string empty;
    const failure_case cases[] = {
        {"no file field",
         [](ServerHttp &t) {
             // The error stays JSON even though the request asks for the text format.
             return t.post("/inference", nullptr, {{"response_format", "text"}});
         },
         400, R"({"error":"no 'file' field in the request"})"},
        {"undecodable audio", [](ServerHttp &t) { return t.post("/inference", &garbage_bytes()); }, 400,
         R"({"error":"failed to read audio data"})"},
        {"empty file", [&](ServerHttp &t) { return t.post("/inference", &empty); }, 400,
         R"({"error":"failed to read audio data"})"},
        {"body that is no form", [](ServerHttp &t) { return t.client->Post("/inference", tone_wav(), "audio/wav"); },
         415, R"x({"error":"the body must be a multipart form (multipart/form-data)"})x"},
        {"temperature without a number",
         [](ServerHttp &t) {
             // A field that is not a number is refused before any decoding, and its raw value is
             // echoed in the message.
             return t.transcribe({{"temperature", "abc"}});
         },
         400, R"({"error":"'temperature' expects a number, got 'abc'"})"},
        {"offset without a number",
         [](ServerHttp &t) {
             return t.transcribe({{"offset_t", "abc"}});
         },
         400, R"({"error":"'offset_t' expects a number of at least 0, got 'abc'"})"},
        {"offset out of range",
         [](ServerHttp &t) {
             // 99999999999 is larger than a 32-bit int can hold. The test expects the same message
             // as for text that is not a number.
             return t.transcribe({{"offset_t", "99999999999"}});
         },
         400, R"({"error":"'offset_t' expects a number of at least 0, got '99999999999'"})"},
        {"negative offset",
         [](ServerHttp &t) {
             // A negative value gets the same "at least 0" message as text that is not a number.
             return t.transcribe({{"offset_t", "-5000"}});
         },
         400, R"({"error":"'offset_t' expects a number of at least 0, got '-5000'"})"},
        {"reload without a model field",
         [](ServerHttp &t) {
             return t.post("/load", nullptr, {{"other", "x"}});
         },
         400, R"({"error":"no 'model' field in the request"})"},
        {"reload of a missing model",
         [&](ServerHttp &t) {
             // A path to a missing file gets 404, while a file that exists but does not load (next
             // case) gets 422.
             return t.post("/load", nullptr, {{"model", models + "/missing.bin"}});
         },
         404, R"({"error":"model not found!"})"},
        {"reload of a broken model",
         [&](ServerHttp &t) {
             return t.post("/load", nullptr, {{"model", models + "/broken.bin"}});
         },
         422, R"({"error":"model init failed"})"},
        {"oversized urlencoded body",
         [](ServerHttp &t) {
             // The body is "a=" followed by 2097152 bytes, so it is over the 1 MB limit even
             // without multipart framing.
             return t.client->Post("/inference", "a=" + std::string(2 << 20, 'x'), "application/x-www-form-urlencoded");
         },
         413, "Payload Too Large", "text/plain"},
        {"oversized upload",
         [](ServerHttp &t) {
             // The same size again, this time as the file field of a multipart form.
             const std::string big(2 << 20, 'x');
             return t.post("/inference", &big);
         },
         413, "Payload Too Large", "text/plain"},
        {"over-long URI", [](ServerHttp &t) { return t.client->Get(("/" + std::string(9000, 'a')).c_str()); }, 414,
         "URI Too Long", "text/plain"},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        client                    = make_client(); // a connection the previous answer may have closed is not reused
        const httplib::Result res = c.send(*this);
        // When no response arrives at all, the client's error is printed instead of just a failed
        // check.
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
        EXPECT_EQ(res->body, c.body);
    }
    // A new client again, because the last case may have closed the connection.
    client                    = make_client();
    // A normal transcription must still succeed after every failure, which shows that failing
    // requests release the run lock.
    const httplib::Result res = transcribe({});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << "the lock is free again";
    const httplib::Result health = client->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200) << "failed reloads leave the loaded model serving";
    EXPECT_EQ(health->body, "{\"status\":\"ok\"}");
}

// Well-formed text, including multibyte UTF-8, passes through unchanged. Control bytes, DEL, C1
// controls, bytes that are not valid UTF-8 and overlong forms each become a lowercase \xNN escape
// per byte. A backslash is doubled, so an escape in the output cannot be confused with a literal
// backslash in the input.
TEST(ServerLog, ClientTextIsEscaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain name.wav", "plain name.wav"},
        {"caf\xc3\xa9 \xe2\x82\xac.wav", "caf\xc3\xa9 \xe2\x82\xac.wav"},
        {"\x1b[31mred\x07\n.wav", "\\x1b[31mred\\x07\\x0a.wav"},
        {"back\\slash", "back\\\\slash"},
        {"c1 \xc2\x9b csi", "c1 \\xc2\\x9b csi"},
        {"bad \xff\xc3", "bad \\xff\\xc3"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"del \x7f", "del \\x7f"},
    };
    // On failure the raw input is printed next to the mismatch.
    for (const auto &c : cases) EXPECT_EQ(server_log_text(c.in), c.out) << c.in;
}

// The uploaded file name is text the client controls, and it reaches the console. Standard output
// is captured to check that it arrives escaped.
TEST_F(ServerHttp, ConsoleLinesEscapeClientText) {
    start();
    ::testing::internal::CaptureStdout();
    // The file name begins with an escape byte and ends with a bell byte.
    const httplib::Result res = post("/inference", &tone_wav(), {{"temperature_inc", "0"}}, "\x1b]0;owned\x07.wav");
    const std::string out     = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // No raw escape byte may appear anywhere in the captured output.
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_NE(out.find("Received request: \\x1b]0;owned\\x07.wav\n"), std::string::npos) << out;
}

// Every window fails the log-probability test, so each is decoded at every temperature up to 1.0
// and its segments must say so.
TEST_F(ServerHttp, SegmentsReportTheTemperatureTheyWereDecodedAt) {
    sc.params.no_speech_thold = 2.0f; // no window counts as silence
    start();
    // With temperature 0 and temperature_inc 0.25, the attempts run at 0, 0.25, 0.5, 0.75 and 1.0.
    // A logprob_thold of 100 makes each attempt fail, so the last temperature tried is the one
    // every segment reports.
    const httplib::Result res = post("/inference", &tone_wav(),
                                     {{"response_format", "verbose_json"},
                                      {"temperature", "0"},
                                      {"temperature_inc", "0.25"},
                                      {"logprob_thold", "100"},
                                      {"no_language_probabilities", "true"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json j = json::parse(res->body);
    ASSERT_FALSE(j["segments"].empty());
    for (const json &segment : j["segments"]) EXPECT_FLOAT_EQ(segment["temperature"].get<float>(), 1.0f);
}

// A language set by one request must not carry over into the next, and the shared sc.params must
// keep its defaults afterwards.
TEST_F(ServerHttp, SettingsLastOneRequest) {
    start();
    const auto language_of = [this](const std::vector<std::pair<std::string, std::string>> &fields) {
        std::vector<std::pair<std::string, std::string>> all = {{"response_format", "verbose_json"},
                                                                {"no_language_probabilities", "true"}};
        all.insert(all.end(), fields.begin(), fields.end());
        const httplib::Result res = transcribe(all);
        EXPECT_TRUE(res && res->status == 200);
        // Returns "" when there is no response or no language key, so the comparison fails instead
        // of crashing.
        return res ? json::parse(res->body).value("language", "") : "";
    };
    EXPECT_EQ(language_of({{"language", "de"}}), "german");
    EXPECT_EQ(language_of({}), "english");
    // The test expects the shared settings to still hold "en" and "json" after both requests.
    EXPECT_EQ(sc.params.language, "en");
    EXPECT_EQ(sc.params.response_format, "json");
}

// An unknown path gets 404 with the path named in a plain-text body, and files under the mounted
// public directory are served.
TEST_F(ServerHttp, UnknownPathsAndStaticFiles) {
    start();
    const httplib::Result missing = client->Get("/nope");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "File Not Found (/nope)");
    EXPECT_EQ(missing->get_header_value("Content-Type"), "text/plain");

    const httplib::Result file = client->Get("/hello.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, "static hello");

    // public is mounted at "/" and models sits next to it, so this path would reach the model if
    // "..", the parent directory, were followed. The test only requires that the answer is not
    // 200.
    const httplib::Result outside = client->Get("/../models/model.bin");
    ASSERT_TRUE(outside);
    EXPECT_NE(outside->status, 200);
}

// Every model file is written before start(). other.bin and elsewhere.bin use seed 11 and differ
// from the seed-7 model that is loaded at start.
TEST_F(ServerHttp, ReloadAndHealth) {
    write_model((dir / "models" / "other.bin").string(), 11);
    std::ofstream(dir / "models" / "broken.bin") << "not a model";
    write_model((dir / "elsewhere.bin").string(), 11);
    start();

    expect_error(post("/load", nullptr, {{"other", "x"}}), "no 'model' field in the request", 400);

    const std::string models               = (dir / "models").string();
    // A missing file, a file outside models, a ".." escape from models, the models directory
    // itself and a system file are all expected to get the same 404 as a missing model.
    const std::vector<std::string> refused = {models + "/missing.bin", (dir / "elsewhere.bin").string(),
                                              models + "/../elsewhere.bin", models, "/etc/hostname"};
    for (const std::string &path : refused) {
        SCOPED_TRACE(path);
        expect_error(post("/load", nullptr, {{"model", path}}), "model not found!", 404);
    }
    // A file inside models that is not a valid model gets 422 instead of 404.
    expect_error(post("/load", nullptr, {{"model", models + "/broken.bin"}}), "model init failed", 422);
    // After all these failed reloads, the seed-7 model must still be serving.
    const httplib::Result still = transcribe({});
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200) << "the previous model stays loaded";

    // A successful reload answers in plain text with the content type application/text, not JSON.
    const httplib::Result loaded = post("/load", nullptr, {{"model", models + "/other.bin"}});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->status, 200);
    EXPECT_EQ(loaded->body, "Load was successful!");
    EXPECT_EQ(loaded->get_header_value("Content-Type"), "application/text");
    const httplib::Result ready = client->Get("/health");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->body, "{\"status\":\"ok\"}");
    const httplib::Result with_new = transcribe({});
    ASSERT_TRUE(with_new);
    EXPECT_EQ(with_new->status, 200);
}

// Moving the routes under "/api" must move the page, /health, /inference and /load together, while
// the old paths stop answering.
TEST_F(ServerHttp, RequestPathMovesEveryRoute) {
    sc.sparams.request_path = "/api";
    start();
    for (const char *path : {"/api/health", "/api/"}) {
        const httplib::Result res = client->Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << path;
    }
    const httplib::Result old = client->Get("/health");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 404);
    // The loop above has already asserted that "/api/" answers, so `page` is not checked again
    // here.
    const httplib::Result page = client->Get("/api/");
    EXPECT_NE(page->body.find("<form action=\"/api/inference\""), std::string::npos);
    EXPECT_NE(page->body.find(":" + std::to_string(port) + "/api/load \\"), std::string::npos)
        << "the reload example names the moved route";
    const httplib::Result res = transcribe({}, "/api/inference");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    expect_error(post("/api/load", nullptr, {{"other", "x"}}), "no 'model' field in the request", 400);
}

// ---- the connection-closed test, on a real TCP connection ----

TEST(ServerConnection, FindsTheSocketAndSeesItClose) {
    // Builds a real loopback TCP pair: a listener, a client connected to it, and the socket
    // accepted on the server side.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Zeroing addr leaves sin_port at 0, so bind lets the kernel choose a free port.
    sockaddr_in addr     = {};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    // getsockname reads the chosen port back into addr, which connect then uses.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    sockaddr_in peer = {};
    len              = sizeof(peer);
    const int served = accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
    ASSERT_GE(served, 0);

    // The server-side socket has the listener's port as its local end and the client's port as its
    // remote end, while the client socket has them the other way round. Only the server-side
    // socket matches these fields.
    httplib::Request req;
    req.local_addr         = "127.0.0.1";
    req.local_port         = ntohs(addr.sin_port);
    req.remote_addr        = "127.0.0.1";
    req.remote_port        = ntohs(peer.sin_port);
    server_connection conn = server_connection_of(req);
    EXPECT_EQ(conn.fd, served) << "the accepted socket, not the client's end";
    EXPECT_FALSE(server_connection_closed(conn));
    // Sends one byte that nobody reads, so unread data is pending on the served socket.
    ASSERT_EQ(write(client, "x", 1), 1);
    EXPECT_FALSE(server_connection_closed(conn)) << "unread bytes are not a close";
    close(client);
    char byte = 0;
    // The byte is still there after the earlier closed check, so that check must have peeked
    // rather than consumed. Reading it here leaves only the end of stream.
    EXPECT_EQ(recv(served, &byte, 1, 0), 1) << "peeking left the byte in place";
    EXPECT_TRUE(server_connection_closed(conn));
    // Aborting a connection that has been seen to close is expected to report success.
    EXPECT_TRUE(server_connection_abort(&conn));

    // No socket has remote port 1, so the lookup finds nothing and reports fd -1.
    req.remote_port = 1;
    EXPECT_EQ(server_connection_of(req).fd, -1);
    EXPECT_FALSE(server_connection_closed(server_connection{})) << "an unknown socket counts as connected";
    // The test owns these descriptors and closes them itself, even though the test's requests went
    // through server_connection.
    close(served);
    close(listener);
}

} // namespace
