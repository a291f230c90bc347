#pragma once

// How many connections a listener's accept queue takes from one burst before anything accepts.

#include <cstdint>
#include <optional>

namespace trovane::testing {

// Starts `count` connections to 127.0.0.1:`port` at once, without waiting for any, and returns how
// many the kernel completed: a listener that accepts nothing completes as many as its accept queue
// holds (plus one) and drops the handshakes of the rest. Closes them all before it returns.
int connections_completed_in_burst(std::uint16_t port, int count);

// The kernel's cap on any listener's accept queue (net.core.somaxconn), or nothing when unreadable.
std::optional<int> accept_queue_cap();

}  // namespace trovane::testing
