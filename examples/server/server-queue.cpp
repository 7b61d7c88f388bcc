// server-queue.cpp: admission of transcriptions, so waiting requests cannot take every worker.
#include "server-queue.h"

server_queue_place::server_queue_place(server_queue &queue) {
    int used = queue.used.load();
    while (used < queue.capacity) {
        if (queue.used.compare_exchange_weak(used, used + 1)) {
            queue_ = &queue;
            return;
        }
    }
}

server_queue_place::~server_queue_place() {
    if (queue_) queue_->used--;
}

bool server_queue_full(const server_queue &queue) {
    return queue.used.load() >= queue.capacity;
}
