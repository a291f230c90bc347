#include "admin/server/interface_cache.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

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

  // Two announcements before the next request cost one read.
  ASSERT_EQ(::send(pair[1], "a", 1, 0), 1);
  ASSERT_EQ(::send(pair[1], "b", 1, 0), 1);
  EXPECT_EQ(names(cache.current()), (std::vector<std::string>{"eth0 192.0.2.1", "eth1 192.0.2.2"}));
  EXPECT_EQ(names(cache.current()).size(), 2u);
  EXPECT_EQ(host.reads, 2);
  ::close(pair[1]);
}

TEST(InterfaceAddressCache, WithoutChangeAnnouncementsReadsAgainOnceASecondOld) {
  auto clock = std::make_shared<runtime::ManualClock>();
  FakeHost host;
  InterfaceAddressCache cache(clock, host.sources([]() -> std::expected<int, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }));
  EXPECT_FALSE(cache.watches_changes());
  cache.current();
  host.addresses = {{"eth2", ip("198.51.100.7")}};
  clock->advance(999ms);
  EXPECT_EQ(names(cache.current()), std::vector<std::string>{"eth0 192.0.2.1"});
  clock->advance(1ms);
  EXPECT_EQ(names(cache.current()), std::vector<std::string>{"eth2 198.51.100.7"});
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
    after = names(cache.current());
  });
  namespaced.join();
  if (!skipped.empty()) GTEST_SKIP() << "no network namespace: " << skipped;
  EXPECT_TRUE(watched);
  EXPECT_EQ(std::ranges::count(before, std::string("lo 127.0.0.1")), 0);
  EXPECT_EQ(std::ranges::count(after, std::string("lo 127.0.0.1")), 1);
}

}  // namespace
}  // namespace trovane::admin::server
