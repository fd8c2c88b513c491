#include "shell/worker_pool.h"

#include <thread>

namespace tavlo {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout) : state_(std::make_shared<State>()) {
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

void WorkerPool::submit(std::function<void()> job) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    s.queue.push_back(std::move(job));
    if (s.idle >= s.queue.size()) {
        s.work_ready.notify_one();
        return;
    }
    ++s.threads;
    std::thread([state = state_] { worker_loop(state); }).detach();
}

void WorkerPool::worker_loop(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.queue.empty()) {
            ++s.idle;
            const bool woke =
                s.work_ready.wait_for(lock, s.idle_timeout, [&] { return !s.queue.empty() || s.stopping; });
            --s.idle;
            if (!woke || s.queue.empty()) break;
        }
        auto job = std::move(s.queue.front());
        s.queue.pop_front();
        ++s.running;
        lock.unlock();
        job();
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
