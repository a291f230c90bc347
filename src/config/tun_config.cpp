#include "config/tun_config.hpp"

#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

constexpr record::Record<TunConfig, 0> kTunRecord{"struct TunConfig", {}, record::UnknownKeys::Skip};

}  // namespace

record::Result<TunConfig> deserialize_tun_config(const formats::Value& value) {
  return record::read(kTunRecord, value);
}

}  // namespace trovane::config
