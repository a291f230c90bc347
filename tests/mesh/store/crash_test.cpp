#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "mesh/store/store_support.hpp"
#include "support/binary.hpp"

namespace trovane::mesh::store {
namespace {

using namespace testing;

// A child joins nodes one by one and reports each join after its commit returned; it is killed
// outright in the middle of the loop. Every reported join must survive, and the store must open.
TEST(CrashSafety, KilledJoinLoopLosesNoAcknowledgedJoin) {
  trovane::testing::TempDir tmp;
  auto request = open_request(tmp.path() / "mesh-control.lmdb");
  request.control_address_pool = Ipv4Network{10u << 24, 16};
  request.join_tokens = {static_token("open", {}, {}, 0, true)};
  { open_or_fail(request); }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto opened = open_control_store(request);
    if (!opened) ::_exit(3);
    // Past the 250th node the same nodes join again, so the loop runs until it is killed.
    for (int i = 0;; ++i) {
      auto seed = static_cast<std::uint8_t>(1 + i % 250);
      auto node = test_node(seed);
      auto r = opened->store->first_join(hash_join_token("open"), node.id,
                                         static_cast<std::uint64_t>(1000 + i),
                                         *opened->static_join_tokens, *request.control_address_pool,
                                         join_request(node, "node-" + std::to_string(seed)));
      if (!r) ::_exit(4);
      if (::write(fds[1], &seed, 1) != 1) ::_exit(5);
    }
  }
  ::close(fds[1]);
  std::vector<std::uint8_t> acknowledged;
  std::uint8_t seed;
  while (acknowledged.size() < 40 && ::read(fds[0], &seed, 1) == 1) acknowledged.push_back(seed);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (::read(fds[0], &seed, 1) == 1) acknowledged.push_back(seed);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own with " << status;
  ASSERT_GE(acknowledged.size(), 40u);

  auto opened = open_control_store(request);
  ASSERT_TRUE(opened) << opened.error().message();
  auto nodes = opened->store->list_nodes();
  ASSERT_TRUE(nodes);
  // A slow parent lets the child wrap past the 250th node, so seeds can be acknowledged twice.
  const std::set<std::uint8_t> distinct(acknowledged.begin(), acknowledged.end());
  EXPECT_GE(nodes->size(), distinct.size());
  for (auto s : acknowledged) {
    auto node = opened->store->get_node(test_node(s).id);
    ASSERT_TRUE(node && *node) << "acknowledged join of node " << int(s) << " is missing";
  }
  // Every acknowledged join raised the peer-map epoch with it.
  EXPECT_GE(opened->store->read_epochs()->last_peer_map_epoch, 1 + acknowledged.size());
}

}  // namespace
}  // namespace trovane::mesh::store
