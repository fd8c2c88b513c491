/*
 * Runs submitted jobs on detached threads that share one State, which the shared pointer held by
 * each thread keeps alive. submit queues a job, then wakes an idle worker or starts a thread;
 * worker_loop takes jobs from the front until a wait times out or the pool is stopping. The
 * destructor first waits for queued and running jobs, then sets stopping and waits until no thread
 * is counted.
 */
#include "shell/worker_pool.h"

#include <exception>
#include <thread>

namespace tavlo {

void WorkerPool::start_detached_thread(std::function<void()> loop) {
    std::thread(std::move(loop)).detach();
}

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout, ThreadStarter start_thread)
    : state_(std::make_shared<State>()), start_thread_(std::move(start_thread)) {
    state_->idle_timeout = idle_timeout;
}

WorkerPool::~WorkerPool() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.queue.empty() && s.running == 0; });
    s.stopping = true;
    s.work_ready.notify_all();
    s.changed.wait(lock, [&] { return s.threads == 0; });
}

std::expected<void, std::string> WorkerPool::submit(std::function<void()> job) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    s.queue.push_back(std::move(job));
    // idle still counts workers that were notified but have not woken yet, so it is compared with
    // the whole queue: with one idle worker, a second quick job makes the queue 2 long and starts
    // a thread.
    if (s.idle >= s.queue.size()) {
        s.work_ready.notify_one();
        return {};
    }
    ++s.threads;
    try {
        start_thread_([state = state_] { worker_loop(state); });
    } catch (const std::exception& e) {
        --s.threads;
        // The lock has been held since the push, so the last entry is still this job.
        s.queue.pop_back();
        return std::unexpected(std::string("cannot start a worker thread: ") + e.what());
    }
    return {};
}

void WorkerPool::worker_loop(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.queue.empty()) {
            ++s.idle;
            const bool woke = s.work_ready.wait_for(lock, s.idle_timeout,
                                                    [&] { return !s.queue.empty() || s.stopping; });
            --s.idle;
            if (!woke || s.queue.empty()) break;
        }
        auto job = std::move(s.queue.front());
        s.queue.pop_front();
        ++s.running;
        lock.unlock();
        job();
        // Destroys the job's captures outside the lock and before the job stops counting as
        // running.
        job = nullptr;
        lock.lock();
        --s.running;
        s.changed.notify_all();
    }
    --s.threads;
    s.changed.notify_all();
}

void WorkerPool::wait_idle() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.queue.empty() && s.running == 0; });
}

size_t WorkerPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

}  // namespace tavlo
