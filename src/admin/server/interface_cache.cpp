#include "admin/server/interface_cache.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/network/monitor.hpp"
#include "runtime/log/log.hpp"

namespace trovane::admin::server {

namespace {
constexpr std::string_view kTarget = "trovane_core::admin::server";
}

InterfaceAddressCache::InterfaceAddressCache(std::shared_ptr<runtime::Clock> clock, InterfaceListSources sources)
    : clock_(std::move(clock)), read_(std::move(sources.read)) {
  auto opened = sources.open_change_socket ? sources.open_change_socket() : platform::network::open_route_netlink_socket();
  if (opened) {
    change_fd_ = *opened;
  } else {
    runtime::log::debug(kTarget, "Interface changes are not announced; the interface list is read again by age",
                        {{"error", opened.error().message()}});
  }
}

InterfaceAddressCache::~InterfaceAddressCache() {
  if (change_fd_ >= 0) ::close(change_fd_);
}

bool InterfaceAddressCache::watches_changes() const {
  std::lock_guard lock(mutex_);
  return change_fd_ >= 0;
}

bool InterfaceAddressCache::changes_announced() {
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
    runtime::log::warn(kTarget, "Interface change socket failed; the interface list is read again by age",
                       {{"error", std::error_code(errno, std::system_category()).message()}});
    ::close(change_fd_);
    change_fd_ = -1;
    return true;
  }
}

InterfaceAddressCache::List InterfaceAddressCache::current() {
  std::lock_guard lock(mutex_);
  const auto now = clock_->steady_now();
  bool stale = !list_ || read_failed_;
  if (change_fd_ >= 0) {
    // Drained before reading, so a change that lands during the read is seen by the next call.
    stale = changes_announced() || stale;
  } else {
    stale = stale || now - read_at_ >= kInterfaceListMaxAge;
  }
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
