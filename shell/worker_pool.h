#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tavlo {

// Blocking worker pool that grows whenever every worker is busy: engine runs and installs
// may block for minutes, and a fixed pool would starve quick commands queued behind them.
// Idle workers retire after a while; the destructor waits for every job in flight.
class WorkerPool {
  public:
    // Starts one detached thread running the given loop; throws std::system_error when the
    // system refuses (as std::thread does). Replaceable so tests can refuse.
    using ThreadStarter = std::function<void(std::function<void()> loop)>;
    static void start_detached_thread(std::function<void()> loop);

    explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                        ThreadStarter start_thread = start_detached_thread);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the job. When it would need a new worker and none can be started, the job is
    // dropped unrun and the system's reason returned: a queued job could otherwise wait
    // behind runs that never end.
    std::expected<void, std::string> submit(std::function<void()> job);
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
    ThreadStarter start_thread_;
};

}  // namespace tavlo
