// server-queue.h: admission of transcriptions, so waiting requests cannot take every worker.
//
// A request takes a place before it waits for the model; when every place is taken it is
// answered at once (429 with Retry-After) instead of waiting on a worker thread, which keeps the
// page, OPTIONS, /health and static files served whatever the transcription load.
#pragma once

#include <atomic>

struct server_queue {
    int capacity = 1; // transcriptions admitted at once, running or waiting; set before serving
    std::atomic<int> used{0};
};

// A place in the queue for the lifetime of the object; `admitted` is false when none was free.
class server_queue_place {
  public:
    explicit server_queue_place(server_queue &queue);
    ~server_queue_place();
    server_queue_place(const server_queue_place &)            = delete;
    server_queue_place &operator=(const server_queue_place &) = delete;
    bool admitted() const { return queue_ != nullptr; }

  private:
    server_queue *queue_ = nullptr;
};

// True when no place is free at the moment (a hint for answering before the body is read).
bool server_queue_full(const server_queue &queue);
