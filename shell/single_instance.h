#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tavlo {

// One sidebar per user: the first process holds a lock file for its whole life and listens on
// a unix socket beside it; a later one finds the lock taken and asks the first, through the
// socket, to come to the front. Needs no session bus.
class SingleInstance {
  public:
    // `on_activate` runs on the listener's own thread for each later launch.
    static std::expected<std::unique_ptr<SingleInstance>, std::string> become_primary_or_activate(
        const std::filesystem::path& folder, std::function<void()> on_activate);

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

  private:
    SingleInstance(int lock_fd, int listen_fd, int stop_fd[2], std::filesystem::path socket_path,
                   std::function<void()> on_activate);
    void serve();

    int lock_fd_;
    int listen_fd_;
    int stop_read_fd_;
    int stop_write_fd_;
    std::filesystem::path socket_path_;
    std::function<void()> on_activate_;
    std::thread listener_;
};

// What become_primary_or_activate gives when another instance was brought to the front: no
// object, and this process should end.
inline bool handed_over(const std::unique_ptr<SingleInstance>& claim) { return claim == nullptr; }

}  // namespace tavlo
