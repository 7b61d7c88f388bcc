// server-connection.cpp: whether the client of a request is still connected.
#include "server-connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The numeric address and port of a socket address.
bool endpoint(const sockaddr_storage &addr, std::string &host, int &port) {
    // Zeroed and sized for the longest IPv6 text. Any family other than IPv4 or IPv6, such as a
    // Unix socket, returns false, so that descriptor never matches.
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    host = text;
    return true;
}

// getsockname and getpeername fail on files, pipes and the listening socket, so those are skipped.
// Both endpoints are compared as numeric text and ports against what httplib recorded for the
// request.
bool matches(int fd, const httplib::Request &req) {
    sockaddr_storage local = {}, remote = {};
    socklen_t local_len = sizeof(local), remote_len = sizeof(remote);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &remote_len) != 0) return false;
    std::string local_host, remote_host;
    int local_port = -1, remote_port = -1;
    return endpoint(local, local_host, local_port) && endpoint(remote, remote_host, remote_port) &&
           local_port == req.local_port && remote_port == req.remote_port && local_host == req.local_addr &&
           remote_host == req.remote_addr;
}

} // namespace

server_connection server_connection_of(const httplib::Request &req) {
    rlimit limit = {};
    const int max_fd =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur) : 65536;
    for (int fd = 0; fd < max_fd; ++fd) {
        // The first descriptor whose four endpoint values all match is taken. When none matches,
        // fd stays -1.
        if (matches(fd, req)) return {fd};
    }
    return {};
}

bool server_connection_closed(const server_connection &conn) {
    // An unfound socket counts as connected, so the run is never aborted for it.
    if (conn.fd < 0) return false;
    char byte       = 0;
    // Peeking leaves the byte for httplib. A positive count means data is pending, and 0 means an
    // orderly close.
    const ssize_t n = recv(conn.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    // "Nothing to read yet" or an interrupted call still counts as connected; any other error
    // counts as closed.
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool server_connection_abort(void *user_data) {
    return server_connection_closed(*static_cast<const server_connection *>(user_data));
}
