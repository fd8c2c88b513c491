/*
 * Checks that descriptors from the creators carry the close-on-exec flag and really are missing in
 * a spawned child, and that failures come back as their errno. The first test builds a pipe and a
 * connected Unix socket pair, then passes all five numbers to a shell probe.
 */
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/test_support.h"

namespace tavlo {
namespace {

bool close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The descriptors among `fds` that a child started now still has open.
std::string open_in_a_child(const std::vector<int>& fds) {
    std::string script = "for fd in";
    for (const int fd : fds) script += " " + std::to_string(fd);
    // Duplicating onto an open descriptor succeeds, and `true` writes nothing to it. A closed one
    // makes the redirection fail, and the outer braces send the shell's complaint to /dev/null.
    script += "; do if { true >&$fd; } 2>/dev/null; then printf '%s ' $fd; fi; done";
    auto ran = run_and_capture({.program = "/bin/sh", .args = {"-c", script}});
    EXPECT_TRUE(ran && ran->status.success());
    // A failed run also returns "", which would read as nothing inherited; the expectation above
    // is what fails the test then.
    return ran ? ran->out : "";
}

TEST(Descriptors, PipesSocketsAndAcceptedConnectionsStayOutOfChildren) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe) << pipe.error();
    ASSERT_TRUE(write_all(pipe->write.get(), "ping"));
    char buf[8];
    ASSERT_EQ(read_some(pipe->read.get(), buf, sizeof buf), 4u);

    testing::TempDir dir;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / "s").string();
    // Strictly less, because copy() adds no terminator: the zeroed address must keep at least one
    // NUL after the path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    auto listener = make_socket(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_EQ(::bind(listener->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    // The backlog lets connect() finish before accept runs, so one thread can play both sides.
    ASSERT_EQ(::listen(listener->get(), 1), 0);
    auto client = make_socket(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(client) << client.error();
    ASSERT_EQ(::connect(client->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    auto accepted = accept_connection(listener->get());
    ASSERT_TRUE(accepted) << accepted.error();

    const std::vector<int> ours = {pipe->read.get(), pipe->write.get(), listener->get(),
                                   client->get(), accepted->get()};
    for (const int fd : ours) EXPECT_TRUE(close_on_exec(fd)) << fd;
    EXPECT_EQ(open_in_a_child(ours), "");
    // The probe itself sees a descriptor that is inherited.
    const int inherited = ::dup(pipe->read.get());
    ASSERT_GE(inherited, 0);
    // dup() clears close-on-exec on the copy, so this one must reach the child. It shows that the
    // empty answer above was not just a probe that finds nothing.
    EXPECT_EQ(open_in_a_child({inherited}), std::to_string(inherited) + " ");
    ::close(inherited);
}

TEST(Descriptors, FailuresAreTheirErrno) {
    EXPECT_EQ(make_socket(-1, SOCK_STREAM), std::unexpected(EAFNOSUPPORT));
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    EXPECT_EQ(accept_connection(pipe->read.get()), std::unexpected(ENOTSOCK));
    // release() leaves the pipe's end at -1, so only `owned` closes the number.
    UniqueFd owned(pipe->write.release());
    EXPECT_FALSE(pipe->write.valid());
    EXPECT_TRUE(owned.close());
    EXPECT_FALSE(owned.valid());
    EXPECT_TRUE(owned.close()) << "closing nothing is no error";
}

}  // namespace
}  // namespace tavlo
