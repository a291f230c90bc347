#pragma once

// The host's interface addresses for the status document, read again only when they may have
// changed: after the kernel announced a link or address change on a route netlink socket, or,
// when no such socket can be had, once the last reading is a second old. Reading the list costs a
// netlink dump of every link and address; a status request otherwise costs no system call, as a
// thread of the cache's own waits on the socket and leaves a flag for the next request. A list
// that could not be read is answered empty and read again at the next request.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "admin/server/status_documents.hpp"
#include "runtime/clock.hpp"

namespace trovane::admin::server {

inline constexpr std::chrono::seconds kInterfaceListMaxAge{1};

struct InterfaceListSources {
  // The sorted, de-duplicated list as the host has it now; nothing when it cannot be read.
  std::function<std::optional<std::vector<InterfaceAddress>>()> read = try_read_interface_addresses;
  // A non-blocking socket that turns readable on every change; when it cannot be opened the
  // list is read again once it is kInterfaceListMaxAge old.
  std::function<std::expected<int, std::error_code>()> open_change_socket;  // default: route netlink
};

class InterfaceAddressCache {
 public:
  using List = std::shared_ptr<const std::vector<InterfaceAddress>>;

  explicit InterfaceAddressCache(std::shared_ptr<runtime::Clock> clock, InterfaceListSources sources = {});
  ~InterfaceAddressCache();
  InterfaceAddressCache(const InterfaceAddressCache&) = delete;
  InterfaceAddressCache& operator=(const InterfaceAddressCache&) = delete;

  // The current list; safe from any thread.
  List current();
  // Whether changes are announced (false: the list is read again by age).
  bool watches_changes() const;

 private:
  // The watcher thread: waits on the change socket until the cache is destroyed or the socket
  // fails, and raises `changed_` whenever something was announced.
  void watch();
  // Drains the change socket; true when anything arrived or notifications were lost.
  std::expected<bool, std::error_code> drain_changes();
  // Falls back to reading by age; the next request reads again, as the failure may hide a change.
  void stop_watching(const std::error_code& error);

  std::shared_ptr<runtime::Clock> clock_;
  std::function<std::optional<std::vector<InterfaceAddress>>()> read_;
  int change_fd_ = -1;  // the watcher's while it runs
  int wake_fd_ = -1;    // an eventfd: written once, it ends the watcher
  std::atomic<bool> watching_{false};
  std::atomic<bool> changed_{false};
  std::thread watcher_;
  std::mutex mutex_;
  List list_;
  bool read_failed_ = false;  // the last reading failed: the next request reads again
  runtime::Clock::SteadyTime read_at_{};
};

}  // namespace trovane::admin::server
