// `ip merge` over large inputs.
//
// With no arguments: Google Benchmark figures for parsing and merging generated CIDR lists.
// With `--input FILE`: merges the CIDRs of FILE (one per line) exactly as `trovane ip merge` does
// and prints its report; bench/ip_merge.sh times this against Python's ipaddress.collapse_addresses.
// The command itself takes its ranges as arguments, which cannot carry a million entries.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cli/ip_commands.hpp"
#include "commons/net/ip_address.hpp"

namespace {

using trovane::cli::CidrMerge;

std::vector<std::string> generated_cidrs(std::size_t count) {
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      const auto addr = static_cast<std::uint32_t>(rng());
      out.push_back(trovane::commons::net::format_ipv4(addr) + "/" + std::to_string(16 + rng() % 17));
    } else {
      const trovane::commons::net::Uint128 addr =
          (trovane::commons::net::Uint128{0x20010db8} << 96) | ((trovane::commons::net::Uint128{rng()} << 32) ^ rng());
      out.push_back(trovane::commons::net::format_ipv6(addr) + "/" + std::to_string(40 + rng() % 89));
    }
  }
  return out;
}

void BM_MergeGenerated(benchmark::State& state) {
  const auto inputs = generated_cidrs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    CidrMerge merge;
    for (const auto& text : inputs) {
      if (!merge.add(text)) state.SkipWithError("bad input");
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    auto written = merge.write_report(sink);
    std::fclose(sink);
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MergeGenerated)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int merge_file(const char* path) {
  std::FILE* in = std::fopen(path, "r");
  if (in == nullptr) {
    std::fprintf(stderr, "cannot open %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  CidrMerge merge;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length = 0;
  while ((length = getline(&line, &capacity, in)) > 0) {
    std::string_view text(line, static_cast<std::size_t>(length));
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) continue;
    if (auto added = merge.add(text); !added) {
      std::fprintf(stderr, "%s\n", added.error().c_str());
      return 1;
    }
  }
  std::free(line);
  std::fclose(in);
  if (auto written = merge.write_report(stdout); !written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--input") == 0) return merge_file(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
