// Parsing a large configuration: 10,000 static join tokens and 10,000 ACL rules (about 2 MB),
// through our parser (alone, and with the typed read of the whole document as the loading does it)
// beside the toml++ parser reading the same text. Prints time per parse and the peak of heap
// bytes each path holds on top of the text. The target: our parse and typed read together no
// slower than the toml++ parse alone, and at its peak under four times the file size.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <toml++/toml.h>

#include "formats/toml/document.hpp"
#include "large_config.hpp"
#include "runtime/counting_allocator.hpp"

namespace {

using namespace trovane;

const std::string& config_text() { return bench::large_config_text(); }

void BM_TrovaneParseValue(benchmark::State& state) {
  for (auto _ : state) {
    auto value = formats::toml::parse_value(config_text());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(BM_TrovaneParseValue)->Unit(benchmark::kMillisecond);

void BM_TrovaneParseAndTypedRead(benchmark::State& state) {
  for (auto _ : state) {
    auto value = formats::toml::parse_value(config_text());
    if (!value || !bench::read_large_config(*value)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(BM_TrovaneParseAndTypedRead)->Unit(benchmark::kMillisecond);

void BM_TrovaneSyntaxTree(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = formats::toml::parse(config_text());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(BM_TrovaneSyntaxTree)->Unit(benchmark::kMillisecond);

void BM_TrovaneSyntaxTreeThenValue(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = formats::toml::parse(config_text());
    auto value = formats::toml::to_value(*doc);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(BM_TrovaneSyntaxTreeThenValue)->Unit(benchmark::kMillisecond);

void BM_TomlPlusPlusParse(benchmark::State& state) {
  for (auto _ : state) {
    auto table = toml::parse(config_text());
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(BM_TomlPlusPlusParse)->Unit(benchmark::kMillisecond);

void report_memory() {
  using bench::peak_of;
  auto line = [](const char* what, std::uint64_t peak) { bench::print_peak(what, 44, peak); };
  bench::print_large_config_header();
  line("trovane parse_value", peak_of([] { benchmark::DoNotOptimize(formats::toml::parse_value(config_text())); }));
  line("trovane parse_value + typed read of it all", peak_of([] {
         auto value = formats::toml::parse_value(config_text());
         benchmark::DoNotOptimize(value && bench::read_large_config(*value));
       }));
  line("trovane syntax tree (parse)", peak_of([] { benchmark::DoNotOptimize(formats::toml::parse(config_text())); }));
  line("trovane syntax tree, then to_value", peak_of([] {
         auto doc = formats::toml::parse(config_text());
         benchmark::DoNotOptimize(formats::toml::to_value(*doc));
       }));
  line("toml++ parse", peak_of([] { benchmark::DoNotOptimize(toml::parse(config_text())); }));
}

}  // namespace

int main(int argc, char** argv) {
  runtime::link_counting_allocator();
  report_memory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
