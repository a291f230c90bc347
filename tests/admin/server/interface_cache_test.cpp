#include "admin/server/interface_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "support/log_capture.hpp"
#include "support/poll.hpp"

namespace trovane::admin::server {
namespace {

using namespace std::chrono_literals;
using commons::net::IpAddress;

IpAddress ip(std::string_view text) { return *commons::net::parse_ip_address(text); }

// A host whose address list the test edits, counting how often it is read; the list cannot be
// read while `unreadable` is set.
struct FakeHost {
  std::vector<InterfaceAddress> addresses{{"eth0", ip("192.0.2.1")}};
  bool unreadable = false;
  int reads = 0;

  InterfaceListSources sources(std::function<std::expected<int, std::error_code>()> open) {
    return {[this]() -> std::optional<std::vector<InterfaceAddress>> {
              ++reads;
              if (unreadable) return std::nullopt;
              return addresses;
            },
            std::move(open)};
  }
};

std::vector<std::string> names(const InterfaceAddressCache::List& list) {
  std::vector<std::string> out;
  for (const auto& a : *list) out.push_back(a.name + " " + a.address.to_string());
  return out;
}

// A change on the host shows once the last reading is a second old, and not before.
void expect_read_again_by_age(InterfaceAddressCache& cache, runtime::ManualClock& clock, FakeHost& host) {
  const auto before = names(cache.current());
  const int reads = host.reads;
  host.addresses = {{"eth9", ip("198.51.100.9")}};
  clock.advance(999ms);
  EXPECT_EQ(names(cache.current()), before);
  clock.advance(1ms);
  EXPECT_EQ(names(cache.current()), std::vector<std::string>{"eth9 198.51.100.9"});
  EXPECT_EQ(host.reads, reads + 1);
}

TEST(InterfaceAddressCache, ReadsAgainOnlyAfterAChangeIsAnnounced) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  auto clock = std::make_shared<runtime::ManualClock>();
  FakeHost host;
  InterfaceAddressCache cache(clock, host.sources([&] { return pair[0]; }));
  EXPECT_TRUE(cache.watches_changes());
  EXPECT_EQ(names(cache.current()), std::vector<std::string>{"eth0 192.0.2.1"});
  host.addresses.push_back({"eth1", ip("192.0.2.2")});
  clock->advance(1h);
  EXPECT_EQ(names(cache.current()), std::vector<std::string>{"eth0 192.0.2.1"}) << "no change was announced";
  EXPECT_EQ(host.reads, 1);

  // The announcement is seen by a later request, not necessarily the next one: the cache learns
  // of it on a thread of its own. Announcements drained together cost one read; one that comes
  // between two requests may cost another, but no request reads without one.
  ASSERT_EQ(::send(pair[1], "a", 1, 0), 1);
  ASSERT_EQ(::send(pair[1], "b", 1, 0), 1);
  trovane::testing::wait_for([&] { return cache.current()->size() == 2; });
  EXPECT_EQ(names(cache.current()), (std::vector<std::string>{"eth0 192.0.2.1", "eth1 192.0.2.2"}));
  EXPECT_GE(host.reads, 2);
  EXPECT_LE(host.reads, 3);
  ::close(pair[1]);
}

// A change socket that fails makes the next reading fresh, as the failure may have hidden a
// change, and from then on the list is read again by age.
TEST(InterfaceAddressCache, AChangeSocketThatFailsFallsBackToReadingByAge) {
  // A pipe turns readable like a socket but refuses a receive: the failure of a socket gone bad.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  trovane::testing::CapturedLog log;
  auto clock = std::make_shared<runtime::ManualClock>();
  FakeHost host;
  InterfaceAddressCache cache(clock, host.sources([&] { return pipe_fds[0]; }));
  EXPECT_TRUE(cache.watches_changes());
  cache.current();
  EXPECT_EQ(host.reads, 1);

  host.addresses = {{"eth2", ip("198.51.100.7")}};
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  trovane::testing::wait_for([&] { return !cache.watches_changes(); });
  auto warned = log.fields_with_message("Interface change socket failed; the interface list is read again by age");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], std::error_code(ENOTSOCK, std::system_category()).message());
  EXPECT_EQ(names(cache.current()), std::vector<std::string>{"eth2 198.51.100.7"}) << "read again at once";
  EXPECT_EQ(host.reads, 2);
  expect_read_again_by_age(cache, *clock, host);
  ::close(pipe_fds[1]);
}

TEST(InterfaceAddressCache, WithoutChangeAnnouncementsReadsAgainOnceASecondOld) {
  auto clock = std::make_shared<runtime::ManualClock>();
  FakeHost host;
  InterfaceAddressCache cache(clock, host.sources([]() -> std::expected<int, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }));
  EXPECT_FALSE(cache.watches_changes());
  cache.current();
  expect_read_again_by_age(cache, *clock, host);
  EXPECT_EQ(host.reads, 2);
}

// A list that could not be read is answered empty, and is not kept: the next request reads again
// though no change was announced and no time has passed.
TEST(InterfaceAddressCache, AListThatCouldNotBeReadIsReadAgainAtTheNextRequest) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  auto clock = std::make_shared<runtime::ManualClock>();
  FakeHost host;
  host.unreadable = true;
  InterfaceAddressCache cache(clock, host.sources([&] { return pair[0]; }));
  EXPECT_TRUE(cache.current()->empty());
  host.unreadable = false;
  EXPECT_EQ(names(cache.current()), std::vector<std::string>{"eth0 192.0.2.1"});
  EXPECT_EQ(names(cache.current()), std::vector<std::string>{"eth0 192.0.2.1"});
  EXPECT_EQ(host.reads, 2) << "a good reading is kept until a change is announced";
  ::close(pair[1]);
}

// The host's own list in a network namespace of the test's own: bringing the loopback up shows
// its address on the next request, with no time passing.
TEST(InterfaceAddressCache, TheKernelAnnouncesAddressChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  std::string skipped;
  std::vector<std::string> before, after;
  bool watched = false;
  std::thread namespaced([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::strerror(errno);
      return;
    }
    auto clock = std::make_shared<runtime::ManualClock>();
    InterfaceAddressCache cache(clock);
    watched = cache.watches_changes();
    before = names(cache.current());
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    ::ioctl(fd, SIOCGIFFLAGS, &request);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) skipped = std::strerror(errno);
    ::close(fd);
    // The kernel's announcement reaches the cache's own thread first; a later request sees it.
    trovane::testing::wait_for([&] {
      after = names(cache.current());
      return !skipped.empty() || std::ranges::count(after, std::string("lo 127.0.0.1")) > 0;
    });
  });
  namespaced.join();
  if (!skipped.empty()) GTEST_SKIP() << "no network namespace: " << skipped;
  EXPECT_TRUE(watched);
  EXPECT_EQ(std::ranges::count(before, std::string("lo 127.0.0.1")), 0);
  EXPECT_EQ(std::ranges::count(after, std::string("lo 127.0.0.1")), 1);
}

}  // namespace
}  // namespace trovane::admin::server
