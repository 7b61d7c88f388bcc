// server-load-test.cpp: sorvan-server under load, on real loopback sockets: half-open connections
// that never finish their headers, every transcription place taken (by conversions that never
// end), and more transcription clients than places; the page, OPTIONS, /health and static files
// must be served throughout, and refused transcriptions get 429 with Retry-After.
#include "server-fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace server_test;

// A connection that sends the start of a request and then nothing.
int half_open(int port) {
    const int fd         = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr     = {};
    addr.sin_family      = AF_INET;
    addr.sin_port        = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) return -1;
    const char start[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    if (write(fd, start, sizeof(start) - 1) < 0) return -1;
    return fd;
}

// The routes that never wait for the model, each with a fresh connection and a short patience.
void expect_light_routes_served(ServerHttp &t) {
    httplib::Client c("127.0.0.1", t.port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    const std::vector<std::pair<const char *, std::function<httplib::Result()>>> routes = {
        {"/health", [&] { return c.Get("/health"); }},        {"page", [&] { return c.Get("/"); }},
        {"static file", [&] { return c.Get("/hello.txt"); }}, {"preflight", [&] { return c.Options("/inference"); }},
        {"model list", [&] { return c.Get("/v1/models"); }},
    };
    for (const auto &[name, send] : routes) {
        SCOPED_TRACE(name);
        const httplib::Result res = send();
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
    }
}

TEST_F(ServerHttp, HalfOpenConnectionsDoNotStarveTheServer) {
    start();
    std::vector<int> slow;
    for (int i = 0; i < 24; ++i) slow.push_back(half_open(port));
    for (int fd : slow) ASSERT_GE(fd, 0);
    expect_light_routes_served(*this);
    const httplib::Result res = transcribe({});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    for (int fd : slow) close(fd);
}

// Conversions by a stand-in ffmpeg that never ends hold every place of the queue.
TEST_F(ServerHttp, FullQueueAnswers429AndLightRoutesStayServed) {
    sc.sparams.ffmpeg_converter = true;
    sc.sparams.queue_size       = 2;
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "ffmpeg") << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(dir / "bin" / "ffmpeg", fs::perms::owner_all);
    const path_override path((dir / "bin").string() + ":/usr/bin:/bin");
    start();

    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
        holders.emplace_back([this] { make_client()->Post("/inference", {{"file", tone_wav(), "a.wav", ""}}); });
    }
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && sc.queue.used < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sc.queue.used == 2;
    }());

    for (const char *route : {"/inference", "/v1/audio/transcriptions"}) {
        SCOPED_TRACE(route);
        client                    = make_client();
        const httplib::Result res = post(route, &tone_wav());
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 429);
        EXPECT_EQ(res->get_header_value("Retry-After"), "5");
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_TRUE(json::parse(res->body).contains("error")) << res->body;
    }
    expect_light_routes_served(*this);

    server_stop(svr, sc);
    listener.join();
    for (std::thread &t : holders) t.join();
    EXPECT_EQ(sc.queue.used, 0) << "every place is given back";
}

// Shutdown during a long run stops the run: the client is told 503 with Retry-After.
TEST_F(ServerHttp, ShutdownStopsARunningTranscription) {
    start();
    const std::string wav = wav_bytes(chirp(16000 * 180)); // three minutes, a long run

    std::unique_ptr<httplib::Result> res;
    std::thread request([&] { res = std::make_unique<httplib::Result>(post("/inference", &wav)); });
    const auto running = [this] {
        if (sc.mutex.try_lock()) {
            sc.mutex.unlock();
            return false;
        }
        return true;
    };
    for (int i = 0; i < 1000 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(running()) << "the run started";
    server_stop(svr, sc);
    listener.join();
    request.join();
    ASSERT_TRUE(res && *res) << "the client got an answer";
    const httplib::Response &answer = res->value();
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.get_header_value("Retry-After"), "5");
    EXPECT_EQ(answer.body, R"({"error":"server shutting down"})");
}

// More transcription clients than places: each gets its transcription or a 429, and /health
// answers every time it is asked meanwhile.
TEST_F(ServerHttp, ConcurrentClientsGetAnswersOrRetryAfter) {
    sc.sparams.queue_size = 2;
    start();
    std::atomic<int> done{0}, ok{0}, busy{0}, other{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            for (int k = 0; k < 3; ++k) {
                const httplib::Result res = make_client()->Post(
                    "/inference", {{"file", tone_wav(), "a.wav", ""}, {"temperature_inc", "0", "", ""}});
                if (res && res->status == 200)
                    ok++;
                else if (res && res->status == 429 && res->has_header("Retry-After"))
                    busy++;
                else
                    other++;
            }
            done++;
        });
    }
    int health_checks = 0;
    while (done < 8) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(5, 0);
        const httplib::Result res = c.Get("/health");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
        ++health_checks;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(other, 0);
    EXPECT_GT(ok, 0);
    EXPECT_EQ(ok + busy, 24);
    EXPECT_GT(health_checks, 0);
}

} // namespace
