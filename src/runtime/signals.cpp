/*
 * One detached thread blocks the service set in itself and loops on sigwait, recording each
 * arrival in a process-wide inbox. Every query takes the inbox's WaitQueue mutex, and each record
 * wakes all waiters so that every `wait_any` rechecks its list.
 */
#include "runtime/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/wait_queue.hpp"

namespace trovane::runtime::signals {

namespace {

struct Inbox {
  WaitQueue wq;
  // Indexed by signal number: 65 slots cover 1 through 64, and record drops any number outside
  // that range.
  std::array<bool, 65> pending{};
  std::array<std::uint64_t, 65> arrivals{};  // every arrival, coalesced or not
};

Inbox& inbox() {
  static Inbox* i = new Inbox();  // never destroyed: the collecting thread outlives main
  return *i;
}

sigset_t service_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void record(int signo) {
  if (signo <= 0 || signo >= 65) return;
  auto& i = inbox();
  std::lock_guard lock(i.wq.mutex());
  i.pending[signo] = true;
  // The pending flag coalesces while the count keeps rising: two SIGHUPs before a take leave
  // pending true and the count two higher.
  ++i.arrivals[signo];
  i.wq.notify_all_locked();
}

}  // namespace

void block_service_signals() {
  sigset_t set = service_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_service_signals() {
  sigset_t set = service_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

sigset_t child_signal_mask() {
  sigset_t none;
  sigemptyset(&none);
  return none;
}

void start_signal_inbox() {
  static std::once_flag once;
  std::call_once(once, [] {
    inbox();
    std::thread([] {
      sigset_t set = service_set();
      // The collecting thread blocks the set as well, so each signal waits for sigwait instead of
      // being delivered.
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) == 0) record(signo);
      }
    }).detach();
  });
}

bool take(int signo) {
  auto& i = inbox();
  std::lock_guard lock(i.wq.mutex());
  bool was = i.pending[signo];
  i.pending[signo] = false;
  return was;
}

std::uint64_t arrival_count(int signo) {
  auto& i = inbox();
  std::lock_guard lock(i.wq.mutex());
  return i.arrivals[signo];
}

bool take_if_arrived_after(int signo, std::uint64_t mark) {
  auto& i = inbox();
  std::lock_guard lock(i.wq.mutex());
  // With a mark of 3, the next arrival brings the count to 4, and since 4 > 3 it is taken; a
  // pending arrival still at count 3 stays.
  if (!i.pending[signo] || i.arrivals[signo] <= mark) return false;
  i.pending[signo] = false;
  return true;
}

bool pending(int signo) {
  auto& i = inbox();
  std::lock_guard lock(i.wq.mutex());
  return i.pending[signo];
}

boost::asio::awaitable<void> wait_any(std::vector<int> wanted) {
  auto& i = inbox();
  bool woke = co_await i.wq.wait_until([&] {
    for (int s : wanted) {
      if (i.pending[s]) return true;
    }
    return false;
  });
  if (!woke) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void deliver_for_test(int signo) { record(signo); }

}  // namespace trovane::runtime::signals
