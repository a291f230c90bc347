#pragma once

// The `tun` section, read only as far as the root document needs: its shape (a table or the
// positional form) is checked and its keys are passed over. The full reader of the section
// replaces this one.

#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

struct TunConfig {
  friend bool operator==(const TunConfig&, const TunConfig&) = default;
};

// A table is read by key, an array by position; anything else expects "struct TunConfig".
formats::record::Result<TunConfig> deserialize_tun_config(const formats::Value& value);

}  // namespace trovane::config
