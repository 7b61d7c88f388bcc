// server-http-test.cpp: sorvan-server's routes over real HTTP: a server on an ephemeral port in this
// process, a small random model, and httplib's client. Transcription in every format, errors,
// settings that do not outlive their request, reload and health, the request path, static files,
// conversion with a stand-in ffmpeg, and the connection-closed test.
#include "server-connection.h"
#include "server-routes.h"
#include "sorvan/short-window-model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json   = nlohmann::json;

std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_model(const std::string &path, unsigned seed) {
    const std::vector<uint8_t> bytes = short_window_model_bytes(seed);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

const std::string k_tone    = read_file(std::string(SORVAN_TEST_DATA_DIR) + "/audio/tone-440-mono-16k.wav");
const std::string k_garbage = read_file(std::string(SORVAN_TEST_DATA_DIR) + "/audio/not-audio.wav");

// A server with the short-window model in a temporary directory; each test may change the
// settings before start().
class ServerHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        sorvan_log_set([](tarn_log_level, const char *, void *) {}, nullptr);
        dir = fs::path(::testing::TempDir()) / ("sorvan-server-http-" + std::to_string(getpid()));
        fs::create_directories(dir / "models");
        fs::create_directories(dir / "public");
        fs::create_directories(dir / "tmp");
        write_model((dir / "models" / "model.bin").string(), 7);
        std::ofstream(dir / "public" / "hello.txt") << "static hello";

        sc.params           = server_sorvan_params_default();
        sc.params.threads   = 1;
        sc.params.model     = (dir / "models" / "model.bin").string();
        sc.cparams          = sorvan_context_default_params();
        sc.cparams.use_gpu  = false;
        sc.program          = "sorvan-server";
        sc.sparams.tmp_dir  = (dir / "tmp").string();
        sc.sparams.hostname = "127.0.0.1";
    }

    void start() {
        ASSERT_TRUE(server_load_model(sc));
        port = svr.bind_to_any_port(sc.sparams.hostname);
        ASSERT_GT(port, 0);
        sc.sparams.port = port;
        server_install(svr, sc);
        ASSERT_TRUE(svr.set_mount_point("/", (dir / "public").string()));
        listener = std::thread([this] { svr.listen_after_bind(); });
        client   = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(120, 0);
    }

    void TearDown() override {
        if (listener.joinable()) {
            svr.stop();
            listener.join();
        }
        sorvan_free(sc.ctx);
        sorvan_log_set(nullptr, nullptr);
        fs::remove_all(dir);
    }

    // Posts a form whose "file" field holds `audio` (unless it is null), with further fields.
    httplib::Result post(const std::string &path, const std::string *audio,
                         const std::vector<std::pair<std::string, std::string>> &fields = {},
                         const std::string &file_name                                   = "tone.wav") {
        httplib::MultipartFormDataItems items;
        if (audio) items.push_back({"file", *audio, file_name, "audio/wav"});
        for (const auto &[name, value] : fields) items.push_back({name, value, "", ""});
        return client->Post(path.c_str(), items);
    }

    // A transcription with greedy decoding and no fallback, so repeated runs agree.
    httplib::Result transcribe(const std::vector<std::pair<std::string, std::string>> &fields,
                               const std::string &path = "/inference") {
        std::vector<std::pair<std::string, std::string>> all = {{"temperature_inc", "0"}};
        all.insert(all.end(), fields.begin(), fields.end());
        return post(path, &k_tone, all);
    }

    fs::path dir;
    server_context sc;
    httplib::Server svr;
    int port = 0;
    std::thread listener;
    std::unique_ptr<httplib::Client> client;
};

void expect_error(const httplib::Result &res, const std::string &message, int status = 200) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, "{\"error\":\"" + message + "\"}");
}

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
    for (const std::string &part :
         std::vector<std::string>{"<title>Sorvan Server</title>", "<h1>Sorvan Server</h1>", "<h2>/inference</h2>",
                                  "curl 127.0.0.1:" + std::to_string(port) + "/inference \\",
                                  "curl 127.0.0.1:" + std::to_string(port) + "/load \\",
                                  "<form action=\"/inference\" method=\"POST\" enctype=\"multipart/form-data\">",
                                  "name=\"file\" accept=\"audio/*\" required", "<option value=\"verbose_json\">"}) {
        EXPECT_NE(page->body.find(part), std::string::npos) << part;
    }
}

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
    EXPECT_EQ(as_text->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(as_text->body, text) << "the same run gives the same text";

    const httplib::Result as_verbose = transcribe({{"response_format", "verbose_json"}});
    ASSERT_TRUE(as_verbose);
    const json v = json::parse(as_verbose->body);
    EXPECT_EQ(v["task"], "transcribe");
    EXPECT_EQ(v["language"], "english");
    EXPECT_DOUBLE_EQ(v["duration"].get<double>(), 1.0);
    EXPECT_EQ(v["text"], text);
    std::string joined;
    for (const json &s : v["segments"]) joined += s["text"].get<std::string>() + "\n";
    EXPECT_EQ(joined, text);
    ASSERT_FALSE(v["segments"].empty()) << "the model decodes something for the tone";
    EXPECT_TRUE(v.contains("language_probabilities"));

    const httplib::Result as_srt = transcribe({{"response_format", "srt"}, {"offset_n", "10"}});
    ASSERT_TRUE(as_srt);
    EXPECT_EQ(as_srt->get_header_value("Content-Type"), "application/x-subrip");
    EXPECT_EQ(as_srt->body.rfind("11\n00:00:", 0), 0u) << as_srt->body;

    const httplib::Result as_vtt = transcribe({{"response_format", "vtt"}});
    ASSERT_TRUE(as_vtt);
    EXPECT_EQ(as_vtt->get_header_value("Content-Type"), "text/vtt");
    EXPECT_EQ(as_vtt->body.rfind("WEBVTT\n\n", 0), 0u);
}

TEST_F(ServerHttp, RequestErrors) {
    start();
    expect_error(post("/inference", nullptr, {{"response_format", "text"}}), "no 'file' field in the request");
    expect_error(post("/inference", &k_garbage), "failed to read audio data");
    const std::string empty;
    expect_error(post("/inference", &empty), "failed to read audio data");

    const httplib::Result bad_number = transcribe({{"offset_t", "soon"}});
    ASSERT_TRUE(bad_number);
    EXPECT_EQ(bad_number->status, 500);
    EXPECT_EQ(bad_number->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(bad_number->body, "500 Internal Server Error\nstoi");

    const httplib::Result after = transcribe({});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << "the lock is free again";
}

TEST_F(ServerHttp, SettingsLastOneRequest) {
    start();
    const auto language_of = [this](const std::vector<std::pair<std::string, std::string>> &fields) {
        std::vector<std::pair<std::string, std::string>> all = {{"response_format", "verbose_json"},
                                                                {"no_language_probabilities", "true"}};
        all.insert(all.end(), fields.begin(), fields.end());
        const httplib::Result res = transcribe(all);
        EXPECT_TRUE(res && res->status == 200);
        return res ? json::parse(res->body).value("language", "") : "";
    };
    EXPECT_EQ(language_of({{"language", "de"}}), "german");
    EXPECT_EQ(language_of({}), "english");
    EXPECT_EQ(sc.params.language, "en");
    EXPECT_EQ(sc.params.response_format, "json");
}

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

    const httplib::Result outside = client->Get("/../models/model.bin");
    ASSERT_TRUE(outside);
    EXPECT_NE(outside->status, 200);
}

TEST_F(ServerHttp, ReloadAndHealth) {
    write_model((dir / "models" / "other.bin").string(), 11);
    std::ofstream(dir / "models" / "broken.bin") << "not a model";
    write_model((dir / "elsewhere.bin").string(), 11);
    start();

    expect_error(post("/load", nullptr, {{"other", "x"}}), "no 'model' field in the request");
    const httplib::Result loading = client->Get("/health");
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->status, 503);
    EXPECT_EQ(loading->body, "{\"status\":\"loading model\"}");
    EXPECT_EQ(loading->get_header_value("Content-Type"), "application/json");

    const std::string models               = (dir / "models").string();
    const std::vector<std::string> refused = {models + "/missing.bin", (dir / "elsewhere.bin").string(),
                                              models + "/../elsewhere.bin", models, "/etc/hostname"};
    for (const std::string &path : refused) {
        SCOPED_TRACE(path);
        expect_error(post("/load", nullptr, {{"model", path}}), "model not found!");
    }
    expect_error(post("/load", nullptr, {{"model", models + "/broken.bin"}}), "model init failed");
    const httplib::Result still = transcribe({});
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200) << "the previous model stays loaded";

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
    const httplib::Result page = client->Get("/api/");
    EXPECT_NE(page->body.find("<form action=\"/api/inference\""), std::string::npos);
    EXPECT_NE(page->body.find("/load \\"), std::string::npos);
    EXPECT_EQ(page->body.find("/api/load"), std::string::npos) << "the reload example keeps /load";
    const httplib::Result res = transcribe({}, "/api/inference");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    expect_error(post("/api/load", nullptr, {{"other", "x"}}), "no 'model' field in the request");
}

// Sets PATH for the test's lifetime, so the server finds (or misses) ffmpeg where the test says.
class path_override {
  public:
    explicit path_override(const std::string &path) : saved(getenv("PATH") ? getenv("PATH") : "") {
        setenv("PATH", path.c_str(), 1);
    }
    ~path_override() { setenv("PATH", saved.c_str(), 1); }

  private:
    std::string saved;
};

TEST_F(ServerHttp, ConversionWithoutFfmpegFailsCleanly) {
    sc.sparams.ffmpeg_converter = true;
    start();
    fs::create_directories(dir / "empty-bin");
    const path_override path((dir / "empty-bin").string());
    expect_error(post("/inference", &k_tone), "FFmpeg conversion failed.");
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "no temporary file is left behind";
}

TEST_F(ServerHttp, ConversionRunsFfmpegWithAnArgumentVector) {
    sc.sparams.ffmpeg_converter = true;
    start();
    // A stand-in ffmpeg: records its arguments one per line, then copies its input to its output.
    fs::create_directories(dir / "bin");
    const fs::path args_file = dir / "ffmpeg-args.txt";
    const fs::path script    = dir / "bin" / "ffmpeg";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_file.string()
                          << "'\ncp \"$2\" \"${10}\"\n";
    fs::permissions(script, fs::perms::owner_all);
    const path_override path((dir / "bin").string() + ":/usr/bin:/bin");

    const std::string hostile = "x\"; touch pwned; \".wav";
    const httplib::Result res = post("/inference", &k_tone, {{"temperature_inc", "0"}}, hostile);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(json::parse(res->body).contains("text")) << res->body;

    std::vector<std::string> args;
    std::istringstream lines(read_file(args_file.string()));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 10u);
    const std::string input = args[1];
    EXPECT_EQ(fs::path(input).parent_path(), dir / "tmp");
    EXPECT_EQ(fs::path(input).filename().string().rfind("sorvan-server-", 0), 0u) << input;
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end() - 1),
              (std::vector<std::string>{"-y", "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le"}));
    EXPECT_EQ(args.back(), input + "_temp.wav");
    EXPECT_EQ(input.find("pwned"), std::string::npos) << "the upload's name is not used";
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "temporary files are removed";
}

// ---- the connection-closed test, on a real TCP connection ----

TEST(ServerConnection, FindsTheSocketAndSeesItClose) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr     = {};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    sockaddr_in peer = {};
    len              = sizeof(peer);
    const int served = accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
    ASSERT_GE(served, 0);

    httplib::Request req;
    req.local_addr         = "127.0.0.1";
    req.local_port         = ntohs(addr.sin_port);
    req.remote_addr        = "127.0.0.1";
    req.remote_port        = ntohs(peer.sin_port);
    server_connection conn = server_connection_of(req);
    EXPECT_EQ(conn.fd, served) << "the accepted socket, not the client's end";
    EXPECT_FALSE(server_connection_closed(conn));
    ASSERT_EQ(write(client, "x", 1), 1);
    EXPECT_FALSE(server_connection_closed(conn)) << "unread bytes are not a close";
    close(client);
    char byte = 0;
    EXPECT_EQ(recv(served, &byte, 1, 0), 1) << "peeking left the byte in place";
    EXPECT_TRUE(server_connection_closed(conn));
    EXPECT_TRUE(server_connection_abort(&conn));

    req.remote_port = 1;
    EXPECT_EQ(server_connection_of(req).fd, -1);
    EXPECT_FALSE(server_connection_closed(server_connection{})) << "an unknown socket counts as connected";
    close(served);
    close(listener);
}

} // namespace
