/*
 * Counts how many connections from one burst a listener completes, by starting nonblocking
 * loopback connects and counting the sockets that turn writable with no pending error, and reads
 * the kernel's accept-queue cap from procfs.
 */
#include "support/listen_backlog.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace trovane::testing {

int connections_completed_in_burst(std::uint16_t port, int count) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    // A connect that fails for any reason other than being in progress stops the burst; that
    // socket is still checked and closed, and counts as not completed.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) break;
  }
  // A connection is complete once its socket turns writable without an error.
  const auto completed = [&] {
    int done = 0;
    for (const int fd : fds) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t len = sizeof error;
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
        ++done;
      }
    }
    return done;
  };
  // Loopback handshakes complete at once; one the kernel dropped is tried again only a second later.
  int done = completed();
  // Rechecks every 10 ms, at most 100 times, and stops early once all `count` connections have
  // completed.
  for (int i = 0; i < 100 && done < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = completed();
  }
  for (const int fd : fds) ::close(fd);
  return done;
}

std::optional<int> accept_queue_cap() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int cap = 0;
  if (!(in >> cap)) return std::nullopt;
  return cap;
}

}  // namespace trovane::testing
