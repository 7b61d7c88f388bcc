// server-convert.cpp: converting an upload to 16 kHz mono WAV with the external ffmpeg.
#include "server-convert.h"

#include "common-audio.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

extern char **environ;

namespace {

// Runs ffmpeg with `args` (after the program name), its standard error
// joined to standard output, or with both discarded; true when it exits
// with status 0.
bool run_ffmpeg(const std::vector<std::string> &args, bool quiet) {
    std::vector<std::string> argv_text = {"ffmpeg"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid        = 0;
    const int failed = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Creates `path` exclusively, so an existing file or link there is never
// written through; false when it already exists or cannot be made.
bool create_exclusive(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == bytes.size();
}

// Reserves two new names in `dir`: the upload and the converted file.
bool reserve_names(const std::string &dir, const std::string &bytes, std::string &input, std::string &output) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        input  = server_temp_name(dir);
        output = input + "_temp.wav";
        if (!create_exclusive(input, bytes)) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (create_exclusive(output, "")) return true;
        std::remove(input.c_str());
    }
    return false;
}

} // namespace

bool server_ffmpeg_available() {
    return run_ffmpeg({"-version"}, true);
}

std::string server_temp_name(const std::string &dir) {
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> number(0, 1000000000);
    int random = 0;
    {
        const std::lock_guard<std::mutex> guard(lock);
        random = number(generator);
    }
    const std::time_t now = std::time(nullptr);
    std::tm local         = {};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    return dir + "/sorvan-server-" + stamp + "-" + std::to_string(random) + ".wav";
}

std::string server_convert_upload(const std::string &bytes, const std::string &dir, std::vector<float> &pcmf32,
                                  std::vector<std::vector<float>> &pcmf32s, bool stereo) {
    std::string input, output;
    if (!reserve_names(dir, bytes, input, output)) return "FFmpeg conversion failed.";
    const bool converted =
        run_ffmpeg({"-i", input, "-y", "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", output}, false);
    if (!converted) {
        std::remove(input.c_str());
        std::remove(output.c_str());
        return "FFmpeg conversion failed.";
    }
    if (std::remove(input.c_str()) != 0) {
        std::remove(output.c_str());
        return "Failed to remove the original file.";
    }
    if (std::rename(output.c_str(), input.c_str()) != 0) {
        std::remove(output.c_str());
        return "Failed to rename the temporary file.";
    }
    const bool decoded = read_audio_data(input, pcmf32, pcmf32s, stereo);
    std::remove(input.c_str());
    if (!decoded) {
        fprintf(stderr, "error: failed to read WAV file '%s'\n", input.c_str());
        return "failed to read WAV file";
    }
    return "";
}
