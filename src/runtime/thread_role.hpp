#pragma once

// Which kind of thread the caller is on, for code that must never block an async worker (durable
// database writes, fsync) and has no executor at hand to ask; and how many CPUs it may run on.

#include <cstddef>

namespace trovane::runtime {

// True on the runtime's async worker threads; false on the blocking pool, the main thread and
// every other thread.
bool on_async_worker();

// The CPUs the calling thread may run on (its affinity mask), at least 1. A process pinned to
// fewer cores than the machine has gains nothing from more workers than that: they only take
// turns on the same cores and wake each other. The runtime runs one async worker per such CPU.
std::size_t available_cpus();

}  // namespace trovane::runtime
