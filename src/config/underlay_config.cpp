/*
 * Builds the readers of the underlay section. An Enumeration maps the five mode names to
 * UnderlayMode values, and a Record lists the three keys with their readers. The public functions
 * run record::read, read_enum, enum_name or enum_from_name over these two tables. The names
 * accepted in a file, accepted by underlay_mode_from_name and printed by underlay_mode_name
 * therefore all come from kUnderlayMode.
 */
#include "config/underlay_config.hpp"

#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

constexpr record::Enumeration<UnderlayMode, 5> kUnderlayMode{{{
    {"disabled", UnderlayMode::Disabled},
    {"host", UnderlayMode::Host},
    {"auto_detect", UnderlayMode::AutoDetect},
    {"interface_name", UnderlayMode::InterfaceName},
    {"interface_index", UnderlayMode::InterfaceIndex},
}}};

// mode is defaulted, and its struct default is Disabled. interface_name and interface_index are
// optional and stay empty unless given. Nothing here ties them to the chosen mode.
constexpr record::Record<UnderlayConfig, 3> kUnderlayRecord{
    "struct UnderlayConfig",
    {{
        record::defaulted<&UnderlayConfig::mode, &deserialize_underlay_mode>("mode"),
        record::optional<&UnderlayConfig::interface_name, &record::read_string>("interface_name"),
        record::optional<&UnderlayConfig::interface_index, &record::read_u32>("interface_index"),
    }}};

}  // namespace

UnderlayConfig default_underlay_config() { return UnderlayConfig{}; }

std::string_view underlay_mode_name(UnderlayMode mode) { return record::enum_name(kUnderlayMode, mode); }

record::Result<UnderlayConfig> deserialize_underlay_config(const formats::Value& value) {
  return record::read(kUnderlayRecord, value);
}

record::Result<UnderlayMode> deserialize_underlay_mode(const formats::Value& value) {
  return record::read_enum(kUnderlayMode, value);
}

record::Result<UnderlayMode> underlay_mode_from_name(std::string_view name) {
  return record::enum_from_name(kUnderlayMode, name);
}

}  // namespace trovane::config
