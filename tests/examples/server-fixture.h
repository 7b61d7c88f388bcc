// server-fixture.h: a sorvan-server in the test's own process on an ephemeral loopback port, with
// a small random model in a temporary directory, and httplib's client to talk to it.
#pragma once

#include "server-routes.h"
#include "sorvan/short-window-model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace server_test {

namespace fs = std::filesystem;
using json   = nlohmann::json;
using fields = std::vector<std::pair<std::string, std::string>>;

inline std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void write_model(const std::string &path, unsigned seed) {
    const std::vector<uint8_t> bytes = short_window_model_bytes(seed);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

inline const std::string &tone_wav() {
    static const std::string bytes = read_file(std::string(SORVAN_TEST_DATA_DIR) + "/audio/tone-440-mono-16k.wav");
    return bytes;
}

inline const std::string &garbage_bytes() {
    static const std::string bytes = read_file(std::string(SORVAN_TEST_DATA_DIR) + "/audio/not-audio.wav");
    return bytes;
}

// A 16 kHz mono 16-bit WAV file of `samples`.
inline std::string wav_bytes(const std::vector<float> &samples) {
    const auto u32           = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    const auto u16           = [](uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); };
    const uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
    std::string out = "RIFF" + u32(36 + data_size) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) + u32(32000) +
                      u16(2) + u16(16) + "data" + u32(data_size);
    for (float s : samples) out += u16(static_cast<uint16_t>(static_cast<int16_t>(s * 32767.0f)));
    return out;
}

// Sets PATH for the object's lifetime, so the server finds (or misses) ffmpeg where a test says.
class path_override {
  public:
    explicit path_override(const std::string &path) : saved(getenv("PATH") ? getenv("PATH") : "") {
        setenv("PATH", path.c_str(), 1);
    }
    ~path_override() { setenv("PATH", saved.c_str(), 1); }

  private:
    std::string saved;
};

// A server with the short-window model in a temporary directory; each test may change the
// settings before start().
class ServerHttp : public ::testing::Test {
  public:
    void SetUp() override {
        sorvan_log_set([](tarn_log_level, const char *, void *) {}, nullptr);
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir                             = fs::path(::testing::TempDir()) /
              ("sorvan-server-" + std::string(info->name()) + "-" + std::to_string(getpid()));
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
        client   = make_client();
    }

    std::unique_ptr<httplib::Client> make_client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
        c->set_read_timeout(120, 0);
        return c;
    }

    void TearDown() override {
        if (listener.joinable()) {
            server_stop(svr, sc);
            listener.join();
        }
        sorvan_free(sc.ctx);
        sorvan_log_set(nullptr, nullptr);
        fs::remove_all(dir);
    }

    // Posts a form whose "file" field holds `audio` (unless it is null), with further fields.
    httplib::Result post(const std::string &path, const std::string *audio, const fields &more = {},
                         const std::string &file_name = "tone.wav") {
        httplib::MultipartFormDataItems items;
        if (audio) items.push_back({"file", *audio, file_name, "audio/wav"});
        for (const auto &[name, value] : more) items.push_back({name, value, "", ""});
        return client->Post(path.c_str(), items);
    }

    // A transcription with greedy decoding and no fallback, so repeated runs agree.
    httplib::Result transcribe(const fields &more, const std::string &path = "/inference") {
        fields all = {{"temperature_inc", "0"}};
        all.insert(all.end(), more.begin(), more.end());
        return post(path, &tone_wav(), all);
    }

    fs::path dir;
    server_context sc;
    httplib::Server svr;
    int port = 0;
    std::thread listener;
    std::unique_ptr<httplib::Client> client;
};

} // namespace server_test
