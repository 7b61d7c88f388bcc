// server-connection.h: whether the client of a request is still connected.
//
// The HTTP library does not expose a request's socket, so the socket is
// found among the process's descriptors by the request's two endpoints,
// which name one TCP connection.
#pragma once

#include <httplib.h>

struct server_connection {
    int fd = -1; // -1 when the socket was not found: the client then counts as connected
};

// Finds the socket that carries `req`.
server_connection server_connection_of(const httplib::Request &req);

// True once the peer has closed the connection (or it failed). Only peeks,
// so it never takes bytes the HTTP library has not read yet.
bool server_connection_closed(const server_connection &conn);

// Abort callback for a run: `user_data` is a server_connection.
bool server_connection_abort(void *user_data);
