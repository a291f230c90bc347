#pragma once

// The `underlay` section: through which host interface the system's own connections leave, below
// its tunnel, and how that interface is chosen.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

enum class UnderlayMode : std::uint8_t { Disabled, Host, AutoDetect, InterfaceName, InterfaceIndex };

struct UnderlayConfig {
  UnderlayMode mode = UnderlayMode::Disabled;
  std::optional<std::string> interface_name;  // exactly as written, the empty text included
  std::optional<std::uint32_t> interface_index;
  friend bool operator==(const UnderlayConfig&, const UnderlayConfig&) = default;
};

UnderlayConfig default_underlay_config();
std::string_view underlay_mode_name(UnderlayMode mode);

// A table is read by key, an array by position; anything else expects "struct UnderlayConfig".
formats::record::Result<UnderlayConfig> deserialize_underlay_config(const formats::Value& value);
// A variant name as a string, or a one-entry table whose value is empty.
formats::record::Result<UnderlayMode> deserialize_underlay_mode(const formats::Value& value);
formats::record::Result<UnderlayMode> underlay_mode_from_name(std::string_view name);

}  // namespace trovane::config
