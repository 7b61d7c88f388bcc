// server-convert.cpp: converting an upload to 16 kHz PCM with the external ffmpeg.
#include "server-convert.h"

#include "common-audio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char **environ;

namespace {

// Longest audio a conversion may produce: four hours (a longer upload is refused, not truncated).
constexpr size_t k_max_samples = size_t(4) * 3600 * COMMON_SAMPLE_RATE;

// Running ffmpeg processes, in slots a signal handler can read without locks.
constexpr int k_slots = 64;
std::atomic<pid_t> g_children[k_slots];

void track(pid_t pid) {
    for (std::atomic<pid_t> &slot : g_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void untrack(pid_t pid) {
    for (std::atomic<pid_t> &slot : g_children) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

bool starts_with(const std::string &bytes, size_t at, const char *magic) {
    const size_t n = strlen(magic);
    return bytes.size() >= at + n && bytes.compare(at, n, magic) == 0;
}

// A started ffmpeg with the server's ends of its standard input (a socket, so a write after
// ffmpeg has gone fails instead of raising SIGPIPE) and standard output.
struct child {
    pid_t pid = -1;
    int in    = -1;
    int out   = -1;
};

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Starts ffmpeg with `args`; its standard error is the server's, every other descriptor of the
// server stays closed in it.
bool spawn_ffmpeg(const std::vector<std::string> &args, child &c) {
    int in_pair[2], out_pipe[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pair[0]);
        close(in_pair[1]);
        return false;
    }
    std::vector<std::string> argv_text = {"ffmpeg"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const int failed = posix_spawnp(&c.pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pair[1]);
    close(out_pipe[1]);
    if (failed) {
        close(in_pair[0]);
        close(out_pipe[0]);
        return false;
    }
    track(c.pid);
    c.in  = in_pair[0];
    c.out = out_pipe[0];
    fcntl(c.in, F_SETFL, fcntl(c.in, F_GETFL) | O_NONBLOCK);
    fcntl(c.out, F_SETFL, fcntl(c.out, F_GETFL) | O_NONBLOCK);
    return true;
}

// Waits for ffmpeg to end (killing it first with `kill_first`); true when it exited with 0.
bool reap(child &c, bool kill_first) {
    close_fd(c.in);
    close_fd(c.out);
    if (c.pid <= 0) return false;
    // Closed pipes end a well-behaved ffmpeg at once; one that lingers is killed after a second.
    for (int waited_ms = 0; !kill_first && waited_ms < 1000; waited_ms += 10) {
        int status    = 0;
        const pid_t r = waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
            untrack(c.pid);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (r < 0 && errno != EINTR) break;
        usleep(10000);
    }
    kill(c.pid, SIGKILL);
    while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    untrack(c.pid);
    return false;
}

// Feeds `bytes` to ffmpeg and collects its output until it closes it, the time is up, the caller
// stops, or the output grows past the limit.
server_convert_status pump(child &c, const std::string &bytes, const server_convert_params &params, size_t max_bytes,
                           std::string &output) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(params.timeout_s);
    size_t written      = 0;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return SERVER_CONVERT_TIMED_OUT;
        if (params.should_stop && params.should_stop()) return SERVER_CONVERT_ABORTED;
        if (c.in >= 0 && written == bytes.size()) close_fd(c.in); // end of input for ffmpeg
        pollfd fds[2] = {{c.out, POLLIN, 0}, {c.in, POLLOUT, 0}};
        if (poll(fds, c.in >= 0 ? 2 : 1, 100) < 0 && errno != EINTR) return SERVER_CONVERT_FAILED;
        if (c.in >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = send(c.in, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) close_fd(c.in); // ffmpeg stopped reading
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t n = read(c.out, buffer, sizeof(buffer));
            if (n == 0) return SERVER_CONVERT_OK;
            if (n < 0 && errno != EAGAIN && errno != EINTR) return SERVER_CONVERT_FAILED;
            if (n > 0) output.append(buffer, static_cast<size_t>(n));
            if (output.size() > max_bytes) return SERVER_CONVERT_TOO_LONG;
        }
    }
}

// Interleaved signed 16-bit little-endian frames of `channels` channels to the buffers.
void to_samples(const std::string &raw, bool stereo, std::vector<float> &pcmf32,
                std::vector<std::vector<float>> &pcmf32s) {
    const int channels = stereo ? 2 : 1;
    const size_t n     = raw.size() / (2 * channels);
    auto sample        = [&](size_t i) {
        const auto *p = reinterpret_cast<const unsigned char *>(raw.data()) + 2 * i;
        return static_cast<int16_t>(p[0] | (p[1] << 8)) / 32768.0f;
    };
    pcmf32.resize(n);
    pcmf32s.assign(stereo ? 2 : 0, std::vector<float>(n));
    for (size_t i = 0; i < n; ++i) {
        if (!stereo) {
            pcmf32[i] = sample(i);
            continue;
        }
        pcmf32s[0][i] = sample(2 * i);
        pcmf32s[1][i] = sample(2 * i + 1);
        pcmf32[i]     = 0.5f * (pcmf32s[0][i] + pcmf32s[1][i]);
    }
}

} // namespace

bool server_ffmpeg_available() {
    child c;
    if (!spawn_ffmpeg({"-hide_banner", "-loglevel", "quiet", "-version"}, c)) return false;
    std::string ignored;
    server_convert_params params;
    params.timeout_s = 30;
    const bool done  = pump(c, "", params, 1 << 20, ignored) == SERVER_CONVERT_OK;
    return reap(c, !done) && done;
}

std::string server_probe_format(const std::string &b) {
    const auto byte = [&](size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0u; };
    if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WAVE")) return "wav";
    if (starts_with(b, 0, "fLaC")) return "flac";
    if (starts_with(b, 0, "OggS")) return "ogg";
    if (starts_with(b, 0, "ID3")) return "mp3";
    if (starts_with(b, 4, "ftyp")) return "mov";
    if (starts_with(b, 0, "\x1a\x45\xdf\xa3")) return "matroska";
    if (starts_with(b, 0, "FORM") && (starts_with(b, 8, "AIFF") || starts_with(b, 8, "AIFC"))) return "aiff";
    // MPEG audio frame sync: eleven set bits, then the layer bits tell MPEG audio from ADTS AAC.
    if (byte(0) == 0xff && (byte(1) & 0xe0) == 0xe0 && b.size() >= 4) {
        return (byte(1) & 0x06) == 0 ? "aac" : "mp3";
    }
    return "";
}

server_convert_status server_convert_upload(const std::string &bytes, const server_convert_params &params,
                                            std::vector<float> &pcmf32, std::vector<std::vector<float>> &pcmf32s) {
    const std::string format = server_probe_format(bytes);
    if (format.empty()) return SERVER_CONVERT_UNSUPPORTED;
    const std::string channels = params.stereo ? "2" : "1";
    child c;
    if (!spawn_ffmpeg({"-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                       "pipe",     "-f",           format,      "-i",    "pipe:0",
                       "-map",     "0:a:0",        "-ar",       "16000", "-ac",
                       channels,   "-c:a",         "pcm_s16le", "-f",    "s16le",
                       "pipe:1"},
                      c)) {
        return SERVER_CONVERT_FAILED;
    }
    std::string raw;
    const size_t max_bytes            = k_max_samples * 2 * (params.stereo ? 2 : 1);
    const server_convert_status state = pump(c, bytes, params, max_bytes, raw);
    const bool exited_ok              = reap(c, state != SERVER_CONVERT_OK);
    if (state != SERVER_CONVERT_OK) return state;
    if (!exited_ok || raw.empty()) return SERVER_CONVERT_FAILED;
    to_samples(raw, params.stereo, pcmf32, pcmf32s);
    return SERVER_CONVERT_OK;
}

void server_convert_kill_all() {
    for (std::atomic<pid_t> &slot : g_children) {
        const pid_t pid = slot.load();
        if (pid > 0) kill(pid, SIGKILL);
    }
}
