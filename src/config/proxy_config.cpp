#include "config/proxy_config.hpp"

#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

constexpr record::Record<ProxyConfig, 0> kProxyRecord{"struct ProxyConfig", {}, record::UnknownKeys::Skip};

}  // namespace

record::Result<ProxyConfig> deserialize_proxy_config(const formats::Value& value) {
  return record::read(kProxyRecord, value);
}

}  // namespace trovane::config
