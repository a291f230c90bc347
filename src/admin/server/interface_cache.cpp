#include "admin/server/interface_cache.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "admin/server/log_targets.hpp"
#include "platform/network/monitor.hpp"
#include "runtime/log/log.hpp"

namespace trovane::admin::server {

namespace {
constexpr std::string_view kTarget = kServerTarget;

std::error_code last_errno() { return {errno, std::system_category()}; }

void log_changes_not_announced(const std::error_code& error) {
  runtime::log::debug(kTarget, "Interface changes are not announced; the interface list is read again by age",
                      {{"error", error.message()}});
}
}  // namespace

InterfaceAddressCache::InterfaceAddressCache(std::shared_ptr<runtime::Clock> clock, InterfaceListSources sources)
    : clock_(std::move(clock)), read_(std::move(sources.read)) {
  auto opened = sources.open_change_socket ? sources.open_change_socket() : platform::network::open_route_netlink_socket();
  if (!opened) {
    log_changes_not_announced(opened.error());
    return;
  }
  change_fd_ = *opened;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    log_changes_not_announced(last_errno());
    ::close(change_fd_);
    change_fd_ = -1;
    return;
  }
  watching_ = true;
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    watching_ = false;
    log_changes_not_announced(e.code());
    ::close(change_fd_);
    ::close(wake_fd_);
    change_fd_ = wake_fd_ = -1;
  }
}

InterfaceAddressCache::~InterfaceAddressCache() {
  if (watcher_.joinable()) {
    // Adding one to an eventfd counter that starts at zero cannot fail for want of room.
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {}
    watcher_.join();
  }
  if (change_fd_ >= 0) ::close(change_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool InterfaceAddressCache::watches_changes() const { return watching_.load(); }

void InterfaceAddressCache::watch() {
  // No deadline: the destructor's eventfd write ends the wait, and until then nothing is owed.
  pollfd fds[2] = {{change_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      stop_watching(last_errno());
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    auto announced = drain_changes();
    if (!announced) {
      stop_watching(announced.error());
      return;
    }
    // Raised only once drained, so that a change that lands while a request reads the list
    // raises it again for the next request.
    if (*announced) {
      changed_.store(true);
    } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // A socket that reports a condition but has nothing to receive would wake this loop forever.
      stop_watching(fds[0].revents & POLLNVAL ? std::make_error_code(std::errc::bad_file_descriptor)
                                              : std::make_error_code(std::errc::connection_reset));
      return;
    }
  }
}

std::expected<bool, std::error_code> InterfaceAddressCache::drain_changes() {
  bool announced = false;
  char scratch[256];
  for (;;) {
    // What a notification says does not matter, only that one came: MSG_TRUNC drops the rest.
    ssize_t n = ::recv(change_fd_, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) {
      announced = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return announced;
    if (errno == ENOBUFS) {  // the kernel dropped notifications: something changed
      announced = true;
      continue;
    }
    return std::unexpected(last_errno());
  }
}

void InterfaceAddressCache::stop_watching(const std::error_code& error) {
  runtime::log::warn(kTarget, "Interface change socket failed; the interface list is read again by age",
                     {{"error", error.message()}});
  ::close(change_fd_);
  change_fd_ = -1;
  // Raised before the fallback shows, so that whoever sees the fallback finds the next reading fresh.
  changed_.store(true);
  watching_.store(false);
}

InterfaceAddressCache::List InterfaceAddressCache::current() {
  std::lock_guard lock(mutex_);
  const auto now = clock_->steady_now();
  // Taken before reading, so a change that lands during the read is seen by the next call.
  bool stale = changed_.exchange(false);
  stale = stale || !list_ || read_failed_;
  if (!stale && !watching_.load()) stale = now - read_at_ >= kInterfaceListMaxAge;
  if (stale) {
    auto read = read_();
    read_failed_ = !read.has_value();
    if (!read) read.emplace();  // answered empty
    list_ = std::make_shared<const std::vector<InterfaceAddress>>(std::move(*read));
    read_at_ = now;
  }
  return list_;
}

}  // namespace trovane::admin::server
