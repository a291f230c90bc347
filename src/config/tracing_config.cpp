/*
 * Builds the readers of the tracing and memory_pressure sections from constant tables. An
 * Enumeration maps mode names to TracingMode values, and three Records list each struct's keys
 * with the member and reader that fill them. The public deserialize functions run record::read or
 * record::read_enum over these tables. record_of returns descriptions of the same Records, so the
 * keys used for reading and for description come from one list. The TracingConfig record nests
 * deserialize_tracing_websocket_config for its websocket key, so a nested table is read through
 * kWebSocketRecord.
 */
#include "config/tracing_config.hpp"

#include "config/key_names.hpp"
#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

// The same table serves read_enum when reading and enum_name when printing, so changing a string
// changes the accepted input and the printed name together. The template count 3 must equal the
// number of entries.
constexpr record::Enumeration<TracingMode, 3> kTracingMode{{{
    {"off", TracingMode::Off},
    {"on-subscribe", TracingMode::OnSubscribe},
    {"always", TracingMode::Always},
}}};

constexpr record::Record<TracingWebSocketConfig, 2> kWebSocketRecord{
    "struct TracingWebSocketConfig",
    {{
        record::defaulted<&TracingWebSocketConfig::flush_interval_ms, &record::read_u64>("flush_interval_ms"),
        record::defaulted<&TracingWebSocketConfig::max_batch_size, &record::read_usize>("max_batch_size"),
    }}};

// Five entries, one per TracingConfig member. Only mode goes through record::optional, which suits
// its std::optional type with no default. The other four use defaulted readers.
constexpr record::Record<TracingConfig, 5> kTracingRecord{
    "struct TracingConfig",
    {{
        record::defaulted<&TracingConfig::enabled, &record::read_bool>("enabled"),
        record::optional<&TracingConfig::mode, &deserialize_tracing_mode>("mode"),
        record::defaulted<&TracingConfig::capacity, &record::read_usize>("capacity"),
        record::defaulted<&TracingConfig::history_capacity, &record::read_usize>("history_capacity"),
        record::defaulted<&TracingConfig::websocket, &deserialize_tracing_websocket_config>("websocket"),
    }}};

constexpr record::Record<MemoryPressureConfig, 4> kMemoryPressureRecord{
    "struct MemoryPressureConfig",
    {{
        record::defaulted<&MemoryPressureConfig::warning_bytes, &record::read_u64>("warning_bytes"),
        record::defaulted<&MemoryPressureConfig::critical_bytes, &record::read_u64>("critical_bytes"),
        record::defaulted<&MemoryPressureConfig::emergency_bytes, &record::read_u64>("emergency_bytes"),
        record::defaulted<&MemoryPressureConfig::check_interval_ms, &record::read_u64>("check_interval_ms"),
    }}};

}  // namespace

TracingConfig default_tracing_config() { return TracingConfig{}; }
TracingWebSocketConfig default_tracing_websocket_config() { return TracingWebSocketConfig{}; }
MemoryPressureConfig default_memory_pressure_config() { return MemoryPressureConfig{}; }

// Takes its names from kTracingMode, so it always agrees with what deserialize_tracing_mode
// accepts.
std::string_view tracing_mode_name(TracingMode mode) { return record::enum_name(kTracingMode, mode); }

ReadResult<TracingConfig> deserialize_tracing_config(const formats::Value& value) {
  return record::read(kTracingRecord, value);
}

ReadResult<TracingMode> deserialize_tracing_mode(const formats::Value& value) {
  return record::read_enum(kTracingMode, value);
}

ReadResult<TracingWebSocketConfig> deserialize_tracing_websocket_config(const formats::Value& value) {
  return record::read(kWebSocketRecord, value);
}

ReadResult<MemoryPressureConfig> deserialize_memory_pressure_config(const formats::Value& value) {
  return record::read(kMemoryPressureRecord, value);
}

template <>
formats::record::RecordDesc record_of<TracingConfig>() {
  return kTracingRecord.desc();
}
template <>
formats::record::RecordDesc record_of<TracingWebSocketConfig>() {
  return kWebSocketRecord.desc();
}
template <>
formats::record::RecordDesc record_of<MemoryPressureConfig>() {
  return kMemoryPressureRecord.desc();
}

}  // namespace trovane::config
