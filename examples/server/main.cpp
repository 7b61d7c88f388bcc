// main.cpp: sorvan-server, the HTTP transcription server.
//
// Reads the options, loads one model, binds, and serves until SIGINT or
// SIGTERM. Exit statuses: 0 after a clean shutdown (also help, unknown
// argument, unknown language, missing ffmpeg), 1 a bad option value, a
// socket that cannot be bound or a second interrupt, 3 an unknown DTW
// preset or a model that does not load.
#include "common-context-params.h"
#include "server-convert.h"
#include "server-options.h"
#include "server-routes.h"
#include "sorvan.h"
#include "tarn-backend.h"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

namespace {

std::atomic<bool> g_shutting_down{false};
int g_signal_pipe[2] = {-1, -1};

std::atomic<bool> g_served{false};

// Seconds a graceful shutdown may take beyond the read timeout (which bounds
// how long a worker waits for a silent client) before the process ends anyway.
constexpr int k_shutdown_grace_s = 5;

// Only async-signal-safe work here: the first signal is passed on through
// the pipe to the thread that stops the server; a second one kills any
// running ffmpeg and ends the process at once.
void on_signal(int signo) {
    if (g_shutting_down.exchange(true)) {
        const char message[] = "Received second interrupt, terminating immediately.\n";
        (void)!write(STDERR_FILENO, message, sizeof(message) - 1);
        server_convert_kill_all();
        _exit(1);
    }
    const unsigned char number = static_cast<unsigned char>(signo);
    (void)!write(g_signal_pipe[1], &number, 1);
}

// Waits for the first signal (or the pipe's closing) and stops the server;
// a shutdown that has not finished within the limit ends the process.
void shutdown_on_signal(httplib::Server &svr, server_context &sc) {
    unsigned char number = 0;
    if (read(g_signal_pipe[0], &number, 1) != 1) return;
    printf("\nCaught signal %d, shutting down gracefully...\n", number);
    fflush(stdout);
    server_stop(svr, sc);
    const int limit_s = sc.sparams.read_timeout + k_shutdown_grace_s;
    for (int waited_ms = 0; !g_served && waited_ms < limit_s * 1000; waited_ms += 10) usleep(10000);
    if (g_served) return;
    fprintf(stderr, "shutdown took longer than %d s, terminating\n", limit_s);
    server_convert_kill_all();
    _exit(1);
}

void install_signal_handlers() {
    struct sigaction action = {};
    action.sa_handler       = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

std::optional<int> read_options(int argc, char **argv, server_context &sc) {
    const std::vector<std::string> args(argv, argv + argc);
    std::string diagnostics;
    std::optional<int> status = server_params_parse(args, sc.params, sc.sparams, diagnostics);
    if (!status) status = server_params_check(args[0], sc.params, sc.sparams, diagnostics);
    fputs(diagnostics.c_str(), stderr);
    return status;
}

// Port 0 takes any free port; the bound port replaces it in the settings.
bool bind_server(httplib::Server &svr, server_params &sparams) {
    if (sparams.port == 0) {
        const int port = svr.bind_to_any_port(sparams.hostname);
        if (port > 0) sparams.port = port;
        return port > 0;
    }
    return svr.bind_to_port(sparams.hostname, sparams.port);
}

// Serves on a thread of its own until the server is stopped.
void serve(httplib::Server &svr, server_context &sc) {
    std::thread listener([&svr] { svr.listen_after_bind(); });
    std::thread stopper([&svr, &sc] { shutdown_on_signal(svr, sc); });
    listener.join();
    g_served = true;
    close(g_signal_pipe[1]); // lets the stopper end when no signal came
    stopper.join();
}

} // namespace

int main(int argc, char **argv) {
    tarn_backend_load_all();

    server_context sc;
    sc.program = argv[0];
    sc.params  = server_sorvan_params_default();
    if (const std::optional<int> status = read_options(argc, argv, sc)) return *status;

    if (sc.sparams.ffmpeg_converter) {
        if (!server_ffmpeg_available()) {
            printf("ffmpeg is not found. Please ensure that ffmpeg is installed ");
            printf("and that its executable is included in your system's PATH. ");
            return 0;
        }
        printf("ffmpeg is available.\n");
    }

    std::string diagnostics;
    const std::optional<sorvan_context_params> cparams = common_context_params(sc.params, diagnostics);
    fputs(diagnostics.c_str(), stderr);
    if (!cparams) return 3;
    sc.cparams = *cparams;

    httplib::Server svr;
    if (!server_load_model(sc)) return 3;

    if (!bind_server(svr, sc.sparams)) {
        fprintf(stderr, "\ncouldn't bind to server socket: hostname=%s port=%d\n\n", sc.sparams.hostname.c_str(),
                sc.sparams.port);
        sorvan_free(sc.ctx);
        return 1;
    }
    server_install(svr, sc);
    if (!svr.set_mount_point("/", sc.sparams.public_path)) {
        fprintf(stderr, "warning: public folder '%s' not found, no static files are served\n",
                sc.sparams.public_path.c_str());
    }
    // Signals are handled from the moment the server announces itself.
    if (pipe(g_signal_pipe) != 0) {
        perror("pipe");
        sorvan_free(sc.ctx);
        return 1;
    }
    install_signal_handlers();
    signal(SIGPIPE, SIG_IGN); // a client that went away is seen by the write, not by a signal
    printf("\nsorvan server listening at http://%s:%d\n\n", sc.sparams.hostname.c_str(), sc.sparams.port);
    fflush(stdout);
    serve(svr, sc);

    sorvan_print_timings(sc.ctx);
    sorvan_free(sc.ctx);
    return 0;
}
