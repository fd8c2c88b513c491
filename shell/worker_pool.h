#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavlo {

// Blocking worker pool that grows whenever every worker is busy: engine runs and installs
// may block for minutes, and a fixed pool would starve quick commands queued behind them.
// Idle workers retire after a while; the destructor waits for every job in flight.
class WorkerPool {
public:
    explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> job);
    // Blocks until no job is queued or running.
    void wait_idle();
    size_t thread_count() const;

private:
    // Shared with the detached workers, so that a worker finishing its last unlock never
    // touches freed memory after the pool is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable work_ready;
        std::condition_variable changed;
        std::deque<std::function<void()>> queue;
        std::chrono::milliseconds idle_timeout{};
        size_t threads = 0;
        size_t idle = 0;
        size_t running = 0;
        bool stopping = false;
    };
    static void worker_loop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace tavlo
