// server-program-test.cpp: the sorvan-server program as a child process: exit statuses and messages
// of parsing and start-up, a port that cannot be bound, serving until SIGTERM, and a second signal.
#include "model-writer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// SORVAN_BIN_DIR is set at build time. The full path is also what the program prints as its name
// in the usage line, which StatusesAndMessages expects.
const std::string k_program = std::string(SORVAN_BIN_DIR) + "/sorvan-server";

// A missing file leaves the stream empty, so the result is "". The ffmpeg test relies on this when
// it polls for the pid file, where atoi of "" is 0.
std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A started sorvan-server: standard output comes through a pipe, standard error goes to a file.
class child_server {
  public:
    // The process id and counter make each child's stderr file name unique across parallel test
    // processes and across children in one process.
    child_server(const std::vector<std::string> &args, const std::string &path_env = "") {
        stem = ::testing::TempDir() + "sorvan-server-program-" + std::to_string(getpid()) + "-" +
               std::to_string(counter++);
        int out[2];
        // If the pipe cannot be created, pid stays -1 and no child is started. The destructor then
        // does nothing to a process.
        if (pipe(out) != 0) return;
        pid = fork();
        // In the child, stdin comes from /dev/null and stdout goes to the pipe. Stderr goes to a
        // file, so it never has to be drained while the test reads stdout.
        if (pid == 0) {
            const int in  = open("/dev/null", O_RDONLY);
            const int err = open((stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            // The child does not need the read end, so it is closed before exec.
            close(out[0]);
            std::vector<char *> argv = {const_cast<char *>(k_program.c_str())};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            // Removing the variable keeps the test runner's environment from changing the device.
            // PATH is replaced only when a value is given.
            unsetenv("SORVAN_ARG_DEVICE");
            if (!path_env.empty()) setenv("PATH", path_env.c_str(), 1);
            execv(k_program.c_str(), argv.data());
            // If exec fails, _exit ends the forked copy without running the test process's exit
            // handlers. Callers then see status 127.
            _exit(127);
        }
        // The parent closes its write end so that read returns 0 once the child, the only
        // remaining writer, exits.
        close(out[1]);
        out_fd = out[0];
    }

    // A child that was never waited for, for example after a failed assertion, is killed and
    // reaped so no server outlives the test. The stderr file is removed in every case.
    ~child_server() {
        if (pid > 0 && !waited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0) close(out_fd);
        std::remove((stem + ".err").c_str());
    }

    // Standard output up to and including the first line matching `pattern`, or all of it.
    std::string read_until(const std::regex &pattern) {
        std::string line;
        char c = 0;
        while (read(out_fd, &c, 1) == 1) {
            out += c;
            line += c;
            if (c != '\n') continue;
            if (std::regex_search(line, pattern)) break;
            line.clear();
        }
        return out;
    }

    // Waits for the end; returns the exit status (-1 when ended by a signal).
    int wait() {
        char buffer[4096];
        for (ssize_t n; (n = read(out_fd, buffer, sizeof(buffer))) > 0;) out.append(buffer, n);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        waited = true;
        err    = read_file(stem + ".err");
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }

    // Like wait(), but gives up after `seconds` (killing the process) and returns -2 then.
    int wait_at_most(int seconds) {
        for (int i = 0; i < seconds * 100; ++i) {
            int wstatus = 0;
            if (waitpid(pid, &wstatus, WNOHANG) == pid) {
                waited = true;
                char buffer[4096];
                for (ssize_t n; (n = read(out_fd, buffer, sizeof(buffer))) > 0;) out.append(buffer, n);
                err = read_file(stem + ".err");
                return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            }
            usleep(10000);
        }
        return -2;
    }

    // Stays -1 when the pipe failed, and the destructor checks for that.
    pid_t pid = -1;
    std::string out, err;

  private:
    // Shared by all instances in this process, so it numbers every child started.
    static inline int counter = 0;
    std::string stem;
    int out_fd  = -1;
    // Set once the child is reaped, so the destructor does not signal or wait on a pid that may
    // already be reused.
    bool waited = false;
};

struct status_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message; // expected in standard error
    // True when the full usage screen is expected. StatusesAndMessages detects it by the VAD
    // section header.
    bool usage;
};

// Help, unknown arguments and failed start-up checks end with 0 and print the usage screen.
// Malformed values end with 1 and no usage. An unknown DTW preset and a model that fails to load
// end with 3. Every case prints its messages to stderr only.
TEST(ServerProgram, StatusesAndMessages) {
    const status_case cases[] = {
        {"help", {"--help"}, 0, "\nusage: " + k_program + " [options] \n", true},
        {"input file", {"talk.wav"}, 0, "error: unknown argument: talk.wav\n", true},
        {"value option last", {"--port"}, 1, "error: argument --port requires value\n", false},
        {"value without a number", {"-t", "four"}, 1, "error: argument -t expects a number, got 'four'\n", false},
        {"unknown language", {"-l", "xx"}, 0, "error: unknown language 'xx'\n", true},
        {"diarize with tinydiarize", {"-di", "-tdrz"}, 0, "error: cannot use both --diarize and --tinydiarize\n", true},
        {"unknown alignment preset", {"--dtw", "large"}, 3, "error: unknown DTW preset 'large'\n", false},
        {"model that does not load",
         {"-m", "/nonexistent/model.bin"},
         3,
         "error: failed to initialize sorvan context\n",
         false},
    };
    for (const status_case &c : cases) {
        SCOPED_TRACE(c.name);
        child_server child(c.args);
        EXPECT_EQ(child.wait(), c.status);
        // Stdout must stay empty, so no run gets far enough to print anything there.
        EXPECT_EQ(child.out, "");
        EXPECT_TRUE(contains(child.err, c.message)) << child.err;
        EXPECT_EQ(contains(child.err, "\nVoice Activity Detection (VAD) options:\n"), c.usage);
    }
}

// With PATH set to an empty directory, ffmpeg cannot be found. The program prints the message to
// stdout without a newline and exits 0 before loading the model; a load failure would have given
// 3.
TEST(ServerProgram, ConvertWithoutFfmpeg) {
    const fs::path empty = fs::path(::testing::TempDir()) / ("sorvan-server-nobin-" + std::to_string(getpid()));
    fs::create_directories(empty);
    child_server child({"--convert", "-m", "/nonexistent/model.bin"}, empty.string());
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.out,
              "ffmpeg is not found. Please ensure that ffmpeg is installed and that its executable is "
              "included in your system's PATH. ");
    fs::remove_all(empty);
}

// A model file in a temporary directory, removed with the object.
struct temp_model {
    // The model is written with model_writer into a directory named by process id. The parameters
    // listed are set and the rest keep model_writer_params' defaults.
    temp_model() {
        dir = fs::path(::testing::TempDir()) / ("sorvan-server-program-model-" + std::to_string(getpid()));
        fs::create_directories(dir);
        model_writer_params p;
        p.n_vocab     = 51865;
        p.n_audio_ctx = 64;
        p.n_text_ctx  = 32;
        model_file m;
        std::string error;
        // An ASSERT cannot be used in a constructor, so a failure is only recorded and the file is
        // still written.
        EXPECT_TRUE(model_file_make(p, m, error)) << error;
        const std::vector<uint8_t> bytes = m.serialize();
        std::ofstream(path(), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    ~temp_model() { fs::remove_all(dir); }
    std::string path() const { return (dir / "model.bin").string(); }
    fs::path dir;
};

// Binding port 0 on loopback makes the kernel choose a free port, and listen keeps it occupied.
// getsockname then reads back which port was chosen.
TEST(ServerProgram, PortInUse) {
    const temp_model model;
    const int taken      = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr     = {};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    // The server is pointed at the occupied port and must exit with 1 and the bind message.
    child_server child({"-m", model.path(), "-t", "1", "-ng", "--port", port});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_TRUE(contains(child.err, "\ncouldn't bind to server socket: hostname=127.0.0.1 port=" + port + "\n\n"))
        << child.err;
    // The socket stays open until the child has ended, so the port stays taken for the whole run.
    close(taken);
}

// Group 1 captures the port number that the server prints when it starts listening.
const std::regex k_listening("listening at http://127\\.0\\.0\\.1:([0-9]+)");

// Starts a server on any free port and returns its port (0 when it did not come up).
int start_server(child_server &child) {
    const std::string out = child.read_until(k_listening);
    std::smatch m;
    return std::regex_search(out, m, k_listening) ? std::stoi(m[1]) : 0;
}

TEST(ServerProgram, ServesUntilSigterm) {
    const temp_model model;
    // "--port 0" lets the kernel choose the port. start_server learns which one from the listening
    // line.
    child_server child({"-m", model.path(), "-t", "1", "-ng", "--port", "0"});
    const int port = start_server(child);
    ASSERT_GT(port, 0) << child.out;

    httplib::Client client("127.0.0.1", port);
    // A long read timeout allows for a CPU-only, single-threaded inference.
    client.set_read_timeout(120, 0);
    const httplib::Result health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "{\"status\":\"ok\"}");
    const std::string tone    = read_file(std::string(SORVAN_TEST_DATA_DIR) + "/audio/tone-440-mono-16k.wav");
    // The form sends the audio as "file" and asks for the plain "text" response format.
    const httplib::Result res = client.Post(
        "/inference",
        httplib::MultipartFormDataItems{{"file", tone, "tone.wav", "audio/wav"}, {"response_format", "text", "", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    // SIGTERM is sent only after the request has been answered, so a graceful shutdown must end
    // with 0.
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(contains(child.out, "Received request: tone.wav\n")) << child.out;
    EXPECT_TRUE(contains(child.out, "Running sorvan inference on tone.wav\n"));
    EXPECT_TRUE(contains(child.out, "\nCaught signal 15, shutting down gracefully...\n"));
    // The timing report goes to stderr and appears only if shutdown runs to completion.
    EXPECT_TRUE(contains(child.err, "total time =")) << "the timing report comes last";
}

// SIGTERM while ffmpeg hangs on an upload: the server kills it and ends.
TEST(ServerProgram, SigtermEndsTheServerWhileFfmpegHangs) {
    const temp_model model;
    const fs::path bin = model.dir / "bin";
    fs::create_directories(bin);
    const fs::path pid_file = model.dir / "ffmpeg.pid";
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\ncase \"$*\" in *-version*) exit 0;; esac\necho $$ > '"
                                  << pid_file.string() << "'\nexec sleep 600\n";
    // The script must be executable for the server to run it.
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    // The script's directory comes first, and the system directories follow so that sh and sleep
    // can still be found.
    child_server child({"-m", model.path(), "-t", "1", "-ng", "--port", "0", "--convert"},
                       bin.string() + ":/usr/bin:/bin");
    const int port = start_server(child);
    ASSERT_GT(port, 0) << child.out;

    // The upload blocks until the server answers or closes the connection. The 60-second read
    // timeout bounds how long join can wait.
    std::thread upload([port] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        const std::string tone = read_file(std::string(SORVAN_TEST_DATA_DIR) + "/audio/tone-440-mono-16k.wav");
        client.Post("/inference", httplib::MultipartFormDataItems{{"file", tone, "tone.wav", "audio/wav"}});
    });
    pid_t ffmpeg = 0;
    // Polls for up to 1000 × 10 ms, about 10 seconds. An empty or missing file gives 0 and keeps
    // the loop going.
    for (int i = 0; i < 1000 && ffmpeg <= 0; ++i) {
        usleep(10000);
        ffmpeg = std::atoi(read_file(pid_file.string()).c_str());
    }
    ASSERT_GT(ffmpeg, 0) << "the stand-in ffmpeg started";
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(child.wait_at_most(30), 0) << "the server ends within the shutdown limit";
    // Joined only after the server has ended, which is what releases the blocked request.
    upload.join();
    // kill with signal 0 fails with ESRCH only when no such process exists. An unreaped zombie
    // would still be found, so this also shows the process was reaped.
    EXPECT_TRUE(kill(ffmpeg, 0) != 0 && errno == ESRCH) << "ffmpeg was killed and reaped";
}

// Two signals pending at once: stopped, the process receives SIGINT and SIGTERM, and both are
// delivered when it continues, so the second one always finds the first one's flag set.
TEST(ServerProgram, SecondSignalEndsAtOnce) {
    const temp_model model;
    child_server child({"-m", model.path(), "-t", "1", "-ng", "--port", "0"});
    ASSERT_GT(start_server(child), 0) << child.out;
    // The server is stopped first, so SIGINT and SIGTERM both stay pending until SIGCONT.
    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    int wstatus = 0;
    // WUNTRACED makes waitpid return when the child stops, which confirms the stop before the
    // signals are sent.
    ASSERT_EQ(waitpid(child.pid, &wstatus, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(wstatus));
    kill(child.pid, SIGINT);
    kill(child.pid, SIGTERM);
    kill(child.pid, SIGCONT);
    // The second signal makes the server exit at once with 1 instead of finishing a graceful
    // shutdown.
    EXPECT_EQ(child.wait(), 1);
    EXPECT_TRUE(contains(child.err, "Received second interrupt, terminating immediately.\n")) << child.err;
}

} // namespace
