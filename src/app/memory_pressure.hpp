#pragma once

// Watches the program's own heap use (the counting allocator's live bytes) against the
// operator's thresholds, publishes the pressure level and logs every change. An observer only:
// it frees and refuses nothing. At most one monitor is current: every start and stop raises a
// process-wide generation, and a monitor whose generation is stale ends itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "runtime/runtime.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace trovane::app {

struct MemoryPressureSettings {
  std::uint64_t warning_bytes = 0;  // 0: not set
  std::uint64_t critical_bytes = 0;
  std::uint64_t emergency_bytes = 0;
  std::uint64_t check_interval_ms = 5000;

  bool any_threshold() const { return warning_bytes != 0 || critical_bytes != 0 || emergency_bytes != 0; }
};

enum class MemoryPressureLevel : std::uint8_t { Normal = 0, Warning = 1, Critical = 2, Emergency = 3 };
enum class MemorySampleSource : std::uint8_t { HeapAllocated, PhysFootprint };

std::string_view memory_pressure_level_name(MemoryPressureLevel level);
std::string_view memory_source_name(MemorySampleSource source);

// The level of a sample given the previous level: a level is entered at its threshold and left
// only below threshold - threshold/16.
MemoryPressureLevel next_memory_pressure_level(const MemoryPressureSettings& settings, std::uint64_t live,
                                               MemoryPressureLevel previous);

// The time until the next sample: the interval, at most one second while the level is critical
// or emergency.
std::chrono::milliseconds memory_pressure_wait(std::uint64_t interval_ms, MemoryPressureLevel level);

// Supersedes any running monitor and publishes `normal`; returns the new generation.
std::uint64_t bump_memory_pressure_generation();

// The published level (no part of this program subscribes; it is published and logged).
runtime::WatchChannel<MemoryPressureLevel>& pressure_level_channel();

// Starts a monitor task. `sample` replaces the live-bytes reading (tests only).
runtime::TaskHandle start_memory_pressure_monitor(boost::asio::any_io_executor executor,
                                                  const MemoryPressureSettings& settings, runtime::ShutdownToken token,
                                                  std::function<std::uint64_t()> sample = {});

}  // namespace trovane::app
