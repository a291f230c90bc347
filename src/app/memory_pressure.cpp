/*
 * Polls the allocated-byte counter, or a supplied sampler, and maps the sample to a pressure level
 * with hysteresis. It publishes every sample's level on a process-wide watch channel and logs each
 * change of level. Each start bumps a global generation under `g_restart_lock` and resets the
 * channel to Normal. A running monitor exits once its generation is superseded. It checks again
 * under the same lock before sending, so an older monitor cannot publish after a newer start's
 * reset. At Critical and Emergency the poll interval is capped at one second.
 */
#include "app/memory_pressure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <mutex>

#include "app/log_targets.hpp"
#include "runtime/counting_allocator.hpp"
#include "runtime/log/log.hpp"

namespace trovane::app {

namespace log = runtime::log;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = kMemoryPressureTarget;

// Only the monitor whose generation equals this counter may keep publishing.
std::atomic<std::uint64_t> g_generation{0};
// Orders a generation bump and its channel reset against a monitor's check-and-send.
std::mutex g_restart_lock;

// Example: 1572864 bytes prints as "1.5".
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }

// Normal has no threshold and yields 0, which `next_memory_pressure_level` reads as no hysteresis.
std::uint64_t threshold_of(const MemoryPressureSettings& s, MemoryPressureLevel level) {
  switch (level) {
    case MemoryPressureLevel::Warning: return s.warning_bytes;
    case MemoryPressureLevel::Critical: return s.critical_bytes;
    case MemoryPressureLevel::Emergency: return s.emergency_bytes;
    case MemoryPressureLevel::Normal: break;
  }
  return 0;
}

void log_transition(MemoryPressureLevel from, MemoryPressureLevel to, std::uint64_t live) {
  std::string allocated = megabytes(live);
  // The source is always reported as heap_allocated, even when a custom sampler supplies the
  // value; the footprint is "-".
  std::string_view source = memory_source_name(MemorySampleSource::HeapAllocated);
  switch (to) {
    case MemoryPressureLevel::Normal:
      log::info(kTarget, "Memory pressure resolved \u2192 normal",
                {{"allocated_mb", allocated}, {"footprint_mb", "-"}, {"source", source},
                 {"from", memory_pressure_level_name(from)}});
      break;
    case MemoryPressureLevel::Warning:
      log::warn(kTarget, "Memory pressure \u2192 warning",
                {{"allocated_mb", allocated}, {"footprint_mb", "-"}, {"source", source}});
      break;
    case MemoryPressureLevel::Critical:
      log::warn(kTarget, "Memory pressure \u2192 critical",
                {{"allocated_mb", allocated}, {"footprint_mb", "-"}, {"source", source}});
      break;
    case MemoryPressureLevel::Emergency:
      log::warn(kTarget, "Memory pressure \u2192 EMERGENCY",
                {{"allocated_mb", allocated}, {"footprint_mb", "-"}, {"source", source}});
      break;
  }
}

boost::asio::awaitable<void> run_memory_pressure_monitor(std::uint64_t generation, runtime::ShutdownToken token,
                                                         MemoryPressureSettings settings,
                                                         std::uint64_t interval,
                                                         std::function<std::uint64_t()> sample) {
  MemoryPressureLevel previous = MemoryPressureLevel::Normal;
  // A zero first wait takes the first sample immediately.
  std::chrono::milliseconds wait{0};
  for (;;) {
    auto woke = co_await (token.cancelled() || runtime::sleep_for(wait));
    // Index 0 means cancellation won the race; `is_cancelled` also catches a cancel that lands
    // just as the sleep ends.
    if (woke.index() == 0 || token.is_cancelled()) {
      log::debug(kTarget, "Memory pressure monitor shutting down");
      log::debug(kTarget, "Memory pressure monitor stopped");
      co_return;
    }
    // The cheap generation check skips sampling once a newer monitor exists.
    if (g_generation.load() != generation) {
      log::debug(kTarget, "Memory pressure monitor: generation superseded, exiting");
      co_return;
    }
    std::uint64_t live = sample ? sample() : runtime::allocation_counters().allocated_bytes.load(std::memory_order_relaxed);
    MemoryPressureLevel level = next_memory_pressure_level(settings, live, previous);
    {
      std::unique_lock lock(g_restart_lock);
      // A restart may bump the generation between the earlier check and here; rechecking under the
      // lock keeps this send from landing after that restart's reset.
      if (g_generation.load() != generation) {
        // The lock is released before logging so it is not held during log output.
        lock.unlock();
        log::debug(kTarget, "Memory pressure monitor: generation superseded before commit, exiting");
        co_return;
      }
      // The level is sent on every sample, changed or not.
      pressure_level_channel().send(level);
    }
    if (log::enabled(log::Level::Debug)) {
      log::debug(kTarget, "Memory pressure sample",
                 {{"event_kind", "memory_pressure_sample"}, {"allocated_bytes", live},
                  {"source", memory_source_name(MemorySampleSource::HeapAllocated)},
                  {"level", memory_pressure_level_name(level)}});
    }
    // `previous` moves only on a change, so each transition is logged once.
    if (level != previous) {
      log_transition(previous, level, live);
      previous = level;
    }
    wait = memory_pressure_wait(interval, level);
  }
}

}  // namespace

std::string_view memory_pressure_level_name(MemoryPressureLevel level) {
  switch (level) {
    case MemoryPressureLevel::Normal: return "normal";
    case MemoryPressureLevel::Warning: return "warning";
    case MemoryPressureLevel::Critical: return "critical";
    case MemoryPressureLevel::Emergency: return "emergency";
  }
  return "normal";
}

std::string_view memory_source_name(MemorySampleSource source) {
  return source == MemorySampleSource::HeapAllocated ? "heap_allocated" : "phys_footprint";
}

MemoryPressureLevel next_memory_pressure_level(const MemoryPressureSettings& s, std::uint64_t live,
                                               MemoryPressureLevel previous) {
  // A zero threshold disables its level. Emergency is entered at once, but leaving it goes through
  // the hysteresis below.
  if (s.emergency_bytes != 0 && live >= s.emergency_bytes) return MemoryPressureLevel::Emergency;
  MemoryPressureLevel raw = MemoryPressureLevel::Normal;
  if (s.critical_bytes != 0 && live >= s.critical_bytes) {
    raw = MemoryPressureLevel::Critical;
  } else if (s.warning_bytes != 0 && live >= s.warning_bytes) {
    raw = MemoryPressureLevel::Warning;
  }
  // A rise, or the same level, takes effect immediately.
  if (raw >= previous) return raw;
  std::uint64_t t = threshold_of(s, previous);
  if (t == 0) return raw;
  // The level drops only once the sample falls 1/16 below the current level's threshold. Example:
  // critical at 1600 MB gives an exit point of 1500 MB. At 1550 MB the level stays Critical; at
  // 1499 MB it falls straight to the raw level.
  std::uint64_t exit_point = t - t / 16;
  // The drop goes directly to the raw level and can skip intermediate levels.
  return live < exit_point ? raw : previous;
}

std::chrono::milliseconds memory_pressure_wait(std::uint64_t interval_ms, MemoryPressureLevel level) {
  // A configured interval beyond what a timer can hold would wrap into the past and make the
  // monitor sample without pause; a wait of decades is the same as the configured one.
  constexpr std::uint64_t kLongestWaitMs = 1'000'000'000'000;  // about 31 years
  std::uint64_t ms = std::min(interval_ms, kLongestWaitMs);
  if (level == MemoryPressureLevel::Critical || level == MemoryPressureLevel::Emergency) {
    // Example: a 5000 ms interval becomes 1000 ms at Critical, while a 200 ms interval stays 200
    // ms.
    ms = std::min<std::uint64_t>(ms, 1000);
  }
  // The clamp above keeps the value within the int64 range of milliseconds.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

runtime::WatchChannel<MemoryPressureLevel>& pressure_level_channel() {
  // The channel is created once and never deleted, so it stays usable during static destruction.
  static auto* channel = new runtime::WatchChannel<MemoryPressureLevel>(MemoryPressureLevel::Normal);
  return *channel;
}

std::uint64_t bump_memory_pressure_generation() {
  std::lock_guard lock(g_restart_lock);
  // `fetch_add` returns the old value, so adding one gives the new generation; the first start
  // gets 1.
  std::uint64_t generation = g_generation.fetch_add(1) + 1;
  // Resetting to Normal keeps readers from seeing the level a superseded monitor last published.
  pressure_level_channel().send(MemoryPressureLevel::Normal);
  return generation;
}

runtime::TaskHandle start_memory_pressure_monitor(boost::asio::any_io_executor executor,
                                                  const MemoryPressureSettings& settings, runtime::ShutdownToken token,
                                                  std::function<std::uint64_t()> sample) {
  std::uint64_t generation = bump_memory_pressure_generation();
  // Intervals under 100 ms, including 0, are raised to 100 ms.
  const std::uint64_t interval = std::max<std::uint64_t>(settings.check_interval_ms, 100);
  log::info(kTarget, "Memory pressure monitor started",
            {{"diagnostic", "idle_power"},
             {"event_kind", "periodic_source_started"},
             {"mechanism", "memory_pressure_poll"},
             {"warning_mb", megabytes(settings.warning_bytes)},
             {"critical_mb", megabytes(settings.critical_bytes)},
             {"emergency_mb", megabytes(settings.emergency_bytes)},
             {"check_interval_ms", interval},
             {"generation", generation}});
  // The lambda captures by copy, so the coroutine owns its settings, token and sampler after this
  // function returns.
  return runtime::spawn_task(executor, [=]() {
    return run_memory_pressure_monitor(generation, token, settings, interval, sample);
  });
}

}  // namespace trovane::app
