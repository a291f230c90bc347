#pragma once

// Which settings a running instance can take without a restart. Most are bound when the
// services start (listeners, mesh roles and their TLS material, queue sizes, the log file); a
// reload that changes any of them changes nothing and names them instead.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace trovane::app {

// The dotted keys of the restart-requiring changes from `running` to `next`, in a fixed order,
// each at most once.
std::vector<std::string> diff_restart_required_keys(const config::Config& running, const config::Config& next);

// The dataset tags that proxy rules name (geosite, geoip) and that DNS rule keys and fake-IP
// patterns name (geosite), each trimmed and lower-cased.
std::pair<std::set<std::string>, std::set<std::string>> collect_rule_dataset_tags(
    const std::vector<config::ProxyRule>& rules);
std::set<std::string> collect_dns_dataset_tags(const config::DnsConfig& dns);

// Live settings applied directly at start and after a successful reload. No service of this
// executable takes listener settings at run time, so there is nothing to apply.
void apply_hot_settings(const config::Config& config);

}  // namespace trovane::app
