#pragma once

// The `proxy` section, read only as far as the root document needs: its shape (a table or the
// positional form) is checked and its keys are passed over. The full reader of the section
// replaces this one.

#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

struct ProxyConfig {
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// A table is read by key, an array by position; anything else expects "struct ProxyConfig".
formats::record::Result<ProxyConfig> deserialize_proxy_config(const formats::Value& value);

}  // namespace trovane::config
