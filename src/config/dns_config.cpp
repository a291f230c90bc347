#include "config/dns_config.hpp"

#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

constexpr record::Record<DnsConfig, 0> kDnsRecord{"struct DnsConfig", {}, record::UnknownKeys::Skip};

}  // namespace

record::Result<DnsConfig> deserialize_dns_config(const formats::Value& value) {
  return record::read(kDnsRecord, value);
}

}  // namespace trovane::config
