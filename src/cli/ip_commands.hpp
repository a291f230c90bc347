#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "commons/net/aggregate.hpp"

namespace trovane::cli {

// The `ip calc` report; every field is display text.
struct IpCalcReport {
  std::string cidr;
  std::string netmask;
  std::string hostmask;
  std::string broadcast;  // empty for IPv6
  std::string host_min;
  std::string host_max;
  std::string host_count;
  std::string class_name;  // empty for IPv6
  std::string type;
  std::string binary;      // empty for IPv6
  std::vector<std::string> geoip_tags;
  std::uint8_t prefix_len = 0;
  std::uint8_t ip_version = 4;
};

// `address` is the raw argument: a bare address (taken as /32 or /128) or a CIDR, whose host
// bits are kept in `cidr`. GeoIP data, when given, is refused: this build has no dataset support.
std::expected<IpCalcReport, std::string> calculate_ip_info(std::string_view address,
                                                           const std::optional<std::string>& geoip_data);
// The report as printed, one line per item, values starting in column 14.
std::string format_ip_calc_report(const IpCalcReport& report);

// `ip contains` and `ip merge` print their own report on `out` and return an error text when an
// input is refused (before anything is printed) or the report cannot be written.
std::expected<void, std::string> run_ip_contains(const IpContainsArgs& args, std::FILE* out = stdout);
std::expected<void, std::string> run_ip_merge(const IpMergeArgs& args, std::FILE* out = stdout);

// The merge of `ip merge`, fed one range text at a time so that very long lists need no copy of
// their texts.
class CidrMerge {
 public:
  // Trims and parses one range; the first failure is the command's error.
  std::expected<void, std::string> add(std::string_view text);
  // Aggregates and writes the report.
  std::expected<void, std::string> write_report(std::FILE* out);

 private:
  commons::net::NetworkAggregator aggregator_;
  std::size_t inputs_ = 0;
};

}  // namespace trovane::cli
