#pragma once

// The `tracing` section (request tracing and the batching of its live stream) and the
// `memory_pressure` section (thresholds of the memory-pressure monitor).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

enum class TracingMode : std::uint8_t { Off, OnSubscribe, Always };

struct TracingWebSocketConfig {
  std::uint64_t flush_interval_ms = 100;
  std::size_t max_batch_size = 50;
  friend bool operator==(const TracingWebSocketConfig&, const TracingWebSocketConfig&) = default;
};

struct TracingConfig {
  bool enabled = true;
  std::optional<TracingMode> mode;  // no default: absent unless given
  std::size_t capacity = 5000;
  std::size_t history_capacity = 0;
  TracingWebSocketConfig websocket;
  friend bool operator==(const TracingConfig&, const TracingConfig&) = default;
};

// A threshold of 0 is "not set"; the monitor runs only when one threshold is set.
struct MemoryPressureConfig {
  std::uint64_t warning_bytes = 0;
  std::uint64_t critical_bytes = 0;
  std::uint64_t emergency_bytes = 0;
  std::uint64_t check_interval_ms = 5000;
  friend bool operator==(const MemoryPressureConfig&, const MemoryPressureConfig&) = default;
};

TracingConfig default_tracing_config();
TracingWebSocketConfig default_tracing_websocket_config();
MemoryPressureConfig default_memory_pressure_config();
// "off", "on-subscribe", "always"
std::string_view tracing_mode_name(TracingMode mode);

ReadResult<TracingConfig> deserialize_tracing_config(const formats::Value& value);
ReadResult<TracingMode> deserialize_tracing_mode(const formats::Value& value);
ReadResult<TracingWebSocketConfig> deserialize_tracing_websocket_config(const formats::Value& value);
ReadResult<MemoryPressureConfig> deserialize_memory_pressure_config(const formats::Value& value);

}  // namespace trovane::config
