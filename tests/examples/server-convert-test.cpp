// server-convert-test.cpp: conversion of uploads with ffmpeg: the input-format allow-list, the
// argument vector, hostile uploads (playlists, concat lists, garbage) against the real ffmpeg
// with a watch on the file a playlist names, and a never-ending ffmpeg stand-in that must be
// killed by the time limit, by the client's going away and by shutdown.
#include "server-convert.h"
#include "server-fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using namespace server_test;

TEST(ServerConvert, ProbeAllowsAudioFormatsOnly) {
    // Byte strings with zeros inside use the (pointer, length) constructor. Literals without a
    // length end at their first NUL, so the flac case passes only "fLaC".
    const std::string riff_wave = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    const struct {
        const char *name;
        std::string bytes;
        std::string format;
    } cases[] = {
        {"wav", riff_wave, "wav"},
        {"flac", "fLaC\x00\x00\x00\x22", "flac"},
        {"ogg", "OggS\x00\x02", "ogg"},
        {"mp3 with a tag", "ID3\x04\x00", "mp3"},
        {"mp3 frame", "\xff\xfb\x90\x64", "mp3"},
        {"adts aac", "\xff\xf1\x50\x80", "aac"},
        {"mp4 audio",
         std::string("\x00\x00\x00\x20"
                     "ftypM4A ",
                     12),
         "mov"},
        {"webm", "\x1a\x45\xdf\xa3\x9f", "matroska"},
        {"aiff",
         std::string("FORM\x00\x00\x10\x00"
                     "AIFF",
                     12),
         "aiff"},
        {"hls playlist", "#EXTM3U\n#EXTINF:1,\n/etc/hostname\n", ""},
        {"concat list", "ffconcat version 1.0\nfile '/etc/hostname'\n", ""},
        {"dash manifest", "<?xml version=\"1.0\"?><MPD>", ""},
        {"url", "http://127.0.0.1/a.wav", ""},
        {"riff that is not wave",
         std::string("RIFF\x24\x00\x00\x00"
                     "AVI LIST",
                     16),
         ""},
        {"empty", "", ""},
        {"short frame sync", "\xff\xfb", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The answer is an ffmpeg input-format name, or empty for anything not recognised. Text
        // formats, a RIFF that is not WAVE, and inputs too short for a signature (the two-byte
        // frame sync) all give empty.
        EXPECT_EQ(server_probe_format(c.bytes), c.format);
    }
}

// True once `pid` is gone (or a zombie nobody waits for is all that is left of it).
bool process_gone(pid_t pid) {
    // kill with signal 0 only probes, and only ESRCH counts as gone; other failures, such as
    // EPERM, do not. The state letter sits two characters after the last ')', found with rfind
    // because the command name in parentheses may itself contain ')'.
    if (kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close     = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Waits up to `limit` for `done`; true when it came.
template <typename F>
bool wait_for(F done, std::chrono::seconds limit) {
    // Polls every 20 ms on the steady clock; `done` is checked first, so a condition already true
    // returns at once without sleeping.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class ServerConvertHttp : public ServerHttp {
  public:
    void SetUp() override {
        ServerHttp::SetUp();
        sc.sparams.ffmpeg_converter = true;
        fs::create_directories(dir / "bin");
    }

    // Puts a stand-in ffmpeg first on PATH: it records its process id and arguments, then runs `body`.
    void stand_in(const std::string &body) {
        const fs::path script = dir / "bin" / "ffmpeg";
        // $$ is the script's own process id. Each argument goes on its own line, so the test can
        // compare the argument vector exactly, and `body` then runs as the rest of the script.
        std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pid_file().string() << "'\n"
                              << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_file().string() << "'\n"
                              << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        path = std::make_unique<path_override>((dir / "bin").string() + ":/usr/bin:/bin");
    }

    fs::path pid_file() const { return dir / "ffmpeg.pid"; }
    fs::path args_file() const { return dir / "ffmpeg-args.txt"; }

    pid_t stand_in_pid() {
        pid_t pid = 0;
        // Retries until the file exists and parses to a positive number, since a partly written
        // file reads as 0. Returns 0 after 10 s, which the tests reject with ASSERT_GT.
        wait_for(
            [&] { return fs::exists(pid_file()) && (pid = std::atoi(read_file(pid_file().string()).c_str())) > 0; },
            std::chrono::seconds(10));
        return pid;
    }

    std::unique_ptr<path_override> path;
};

TEST_F(ServerConvertHttp, FfmpegGetsTheUploadOnAPipeWithAnExplicitFormat) {
    // 0.5 s of silence as 16 kHz signed 16-bit samples after reading all of its input.
    stand_in("cat > /dev/null\nhead -c 16000 /dev/zero");
    start();
    // An upload filename with quotes, a semicolon and a shell command; the checks below show it is
    // not run as a command and that the input format comes from the bytes, not the name.
    const std::string hostile = "x\"; touch pwned; \".wav";
    const httplib::Result res = post("/inference", &tone_wav(), {{"temperature_inc", "0"}}, hostile);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(json::parse(res->body).contains("text")) << res->body;

    std::vector<std::string> args;
    std::istringstream lines(read_file(args_file().string()));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    // Input and output both go over pipes, with only the pipe protocol allowed and the probed
    // format named with -f.
    EXPECT_EQ(args, (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                              "pipe",     "-f",           "wav",       "-i",    "pipe:0",
                                              "-map",     "0:a:0",        "-ar",       "16000", "-ac",
                                              "1",        "-c:a",         "pcm_s16le", "-f",    "s16le",
                                              "pipe:1"}));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "no temporary file is made";
}

TEST_F(ServerConvertHttp, MissingFfmpegFailsCleanly) {
    start();
    fs::create_directories(dir / "empty-bin");
    // PATH is replaced after start(), so ffmpeg is missing only when the request is handled. The
    // answer is 422 with a plain {"error": "..."} body, not the /v1 error object.
    const path_override empty((dir / "empty-bin").string());
    const httplib::Result res = post("/inference", &tone_wav());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(res->body, R"({"error":"FFmpeg conversion failed."})");
}

TEST_F(ServerConvertHttp, NeverEndingFfmpegIsKilledAtTheTimeLimit) {
    stand_in("exec sleep 600");
    sc.sparams.convert_timeout = 1;
    start();
    const httplib::Result res = post("/inference", &tone_wav());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(res->body, R"({"error":"FFmpeg conversion took longer than 1 s"})");
    const pid_t pid = stand_in_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(ServerConvertHttp, FfmpegIsKilledWhenTheClientGoes) {
    stand_in("exec sleep 600");
    start();
    // After 1 s the client stops reading and closes the connection, so `res` is empty; the server
    // must then end ffmpeg within 10 s.
    client->set_read_timeout(1, 0); // the client gives up and closes its connection
    const httplib::Result res = post("/inference", &tone_wav());
    EXPECT_FALSE(res);
    const pid_t pid = stand_in_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_for([&] { return process_gone(pid); }, std::chrono::seconds(10)));
}

TEST_F(ServerConvertHttp, ShutdownKillsFfmpegAndEnds) {
    stand_in("exec sleep 600");
    start();
    std::thread request([this] { post("/inference", &tone_wav()); });
    const pid_t pid = stand_in_pid();
    ASSERT_GT(pid, 0);
    server_stop(svr, sc);
    listener.join(); // ends although ffmpeg would run for ten minutes
    request.join();
    EXPECT_TRUE(process_gone(pid));
}

// Hostile uploads against the real ffmpeg: none may open the file a playlist names.
TEST_F(ServerConvertHttp, HostileUploadsOpenNoOtherFile) {
    // Skipped where no real ffmpeg is on PATH.
    if (system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path secret = dir / "secret.wav";
    std::ofstream(secret, std::ios::binary) << tone_wav();
    start();
    // Non-blocking, so the read below returns -1 when no open or access event was queued; any
    // event means the secret file was touched.
    const int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_fd, 0);
    ASSERT_GE(inotify_add_watch(watch_fd, secret.c_str(), IN_OPEN | IN_ACCESS), 0);

    const std::string listed = secret.string() + "\n";
    const struct {
        const char *name;
        std::string bytes;
        int status;
    } cases[] = {
        {"hls playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + listed, 415},
        {"live playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:" + listed, 415},
        {"concat list", "ffconcat version 1.0\nfile '" + secret.string() + "'\n", 415},
        {"playlist behind a tag", std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + "#EXTM3U\n#EXTINF:1,\n" + listed,
         422},
        {"garbage behind a wave header", std::string("RIFF\x24\x00\x00\x00WAVE", 12) + garbage_bytes(), 422},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const httplib::Result res = post("/inference", &c.bytes);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
    char events[4096];
    EXPECT_LT(read(watch_fd, events, sizeof(events)), 0) << "the named file was opened";
    close(watch_fd);
    // No request, accepted or refused, leaves a temporary file behind.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    // The same ffmpeg converts real audio of every allowed kind the fixtures hold.
    for (const char *name :
         {"tone-440-mono-22k.mp3", "tones-440-1000-stereo-44k.flac", "tones-440-1000-stereo-48k.ogg"}) {
        SCOPED_TRACE(name);
        const std::string audio   = read_file(std::string(SORVAN_TEST_DATA_DIR) + "/audio/" + name);
        const httplib::Result res = post("/inference", &audio, {{"temperature_inc", "0"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
    }
}

} // namespace
