#pragma once

// Which kind of thread the caller is on, for code that must never block an async worker (durable
// database writes, fsync) and has no executor at hand to ask.

namespace trovane::runtime {

// True on the runtime's async worker threads; false on the blocking pool, the main thread and
// every other thread.
bool on_async_worker();

}  // namespace trovane::runtime
