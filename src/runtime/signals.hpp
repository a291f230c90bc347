#pragma once

// Service signals (SIGINT, SIGTERM, SIGHUP). A service blocks them in every thread from process
// entry on, so that none of them can kill it or slip past the graceful path while it starts up;
// one thread collects them into the inbox, where they wait until the service looks. Repeated
// arrivals of one signal before it is taken count as one.

#include <boost/asio/awaitable.hpp>
#include <signal.h>

#include <cstdint>
#include <vector>

namespace trovane::runtime::signals {

// Blocks the three signals in the calling thread; threads created later inherit the mask.
// Call before any thread exists.
void block_service_signals();
// Restores the default delivery (for commands that do not run as a service).
void unblock_service_signals();

// Child processes inherit the blocked mask across exec: a service must spawn them with
// POSIX_SPAWN_SETSIGMASK and this empty set, or they will not react to SIGINT, SIGTERM or SIGHUP.
sigset_t child_signal_mask();

// Starts the collecting thread (once per process); later calls do nothing.
void start_signal_inbox();

// Takes one pending arrival of `signo`; false when none is pending.
bool take(int signo);
// How many times `signo` has arrived so far (a mark for take_if_arrived_after).
std::uint64_t arrival_count(int signo);
// Takes the pending arrival of `signo` only when it arrived after `mark` was read; an older one
// stays pending.
bool take_if_arrived_after(int signo, std::uint64_t mark);
// Whether `signo` is pending, without taking it.
bool pending(int signo);
// Completes when any of the given signals is pending (does not take it).
boost::asio::awaitable<void> wait_any(std::vector<int> signos);

// For tests: records an arrival as the collecting thread would.
void deliver_for_test(int signo);

}  // namespace trovane::runtime::signals
