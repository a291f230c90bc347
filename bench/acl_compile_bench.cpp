// ACL compilation of 10,000 rules (target: under 100 ms), beside the unavoidable part of the same
// work measured in the same run: copying the configured rules once (every text touched once) and
// sorting the compiled rules' canonical bytes. The rules mix node and CIDR destinations, ports,
// groups and both protocol kinds, in an order unlike the compiled one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mesh/acl/acl_compiler.hpp"

namespace {

using namespace trovane;
using namespace trovane::mesh::acl;

constexpr std::size_t kGroups = 50;

config::MeshGroups groups() {
  config::MeshGroups out;
  for (std::size_t g = 0; g < kGroups; ++g) {
    auto& members = out["team-" + std::to_string(g)];
    for (std::size_t m = 0; m < 20; ++m) members.push_back("node-" + std::to_string((g * 37 + m * 11) % 4000));
  }
  return out;
}

std::vector<config::MeshAclRule> rules(std::size_t count) {
  std::vector<config::MeshAclRule> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t k = (i * 7919) % count;  // configuration order unlike the compiled order
    config::MeshAclRule r;
    r.from = {"node-" + std::to_string(k % 4000), "group:team-" + std::to_string(k % kGroups)};
    if (k % 3 == 0) {
      r.to = {std::to_string(10 + k % 200) + "." + std::to_string(k % 256) + ".0.0/16",
              "192.168." + std::to_string(k % 256) + ".0/24:443"};
      r.via = "gateway-" + std::to_string(k % 16);
      r.protocol = {"tcp"};
    } else if (k % 3 == 1) {
      r.to = {"db-" + std::to_string(k % 500) + ":5432", "web-" + std::to_string(k % 700), "api-" + std::to_string(k)};
      r.protocol = {"udp", "tcp"};
    } else {
      r.to = {"host-" + std::to_string(k)};
      r.protocol = {"icmp-echo"};
    }
    out.push_back(std::move(r));
  }
  return out;
}

void BM_CompileAclPolicy(benchmark::State& state) {
  const auto g = groups();
  const auto r = rules(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto policy = compile_acl_policy(g, r);
    if (!policy) state.SkipWithError(policy.error().message().c_str());
    benchmark::DoNotOptimize(policy);
  }
  state.counters["rules"] = static_cast<double>(r.size());
}

// Baseline: the configured rules copied once and the compiled rules' canonical bytes sorted.
void BM_BaselineCopyAndSort(benchmark::State& state) {
  const auto g = groups();
  const auto r = rules(static_cast<std::size_t>(state.range(0)));
  auto policy = compile_acl_policy(g, r);
  std::vector<std::vector<std::uint8_t>> keys;
  for (const auto& rule : policy->rules) keys.push_back(acl_rule_canonical_bytes(rule));
  std::reverse(keys.begin(), keys.end());
  for (auto _ : state) {
    auto copy = r;
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(copy);
    benchmark::DoNotOptimize(sorted);
  }
}

BENCHMARK(BM_CompileAclPolicy)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineCopyAndSort)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
