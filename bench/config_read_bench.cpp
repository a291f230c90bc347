// Reading a whole large configuration into typed records: a valid document of about 2 MB with
// 10,000 static join tokens and 10,000 ACL rules, through the system envelope and the root reader,
// as the loading does. The parse is measured on its own beside it, so the typed-read stage is the
// difference. Prints the peak of heap bytes held on top of the text.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "config/load.hpp"
#include "formats/toml/document.hpp"
#include "large_config.hpp"
#include "runtime/counting_allocator.hpp"

namespace {

using namespace trovane;

const std::string& config_text() { return bench::large_config_text(); }
bool read_typed(formats::Value& top) { return bench::read_large_config(top); }

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = formats::toml::parse_value(config_text());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_ParseAndReadConfig(benchmark::State& state) {
  for (auto _ : state) {
    auto value = formats::toml::parse_value(config_text());
    if (!value || !read_typed(*value)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(BM_ParseAndReadConfig)->Unit(benchmark::kMillisecond);

void BM_ReadConfigOnly(benchmark::State& state) {
  auto parsed = formats::toml::parse_value(config_text());
  if (!parsed) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto value = *parsed;  // the root read removes `system` from its copy
    state.ResumeTiming();
    if (!read_typed(value)) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadConfigOnly)->Unit(benchmark::kMillisecond);

// The loading as `start` and `test` run it: the version check and the system envelope over the
// whole document, then the root read over the text with its `system` table masked.
void BM_LoadDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto loaded = config::parse_config_document(config_text());
    if (!loaded) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(BM_LoadDocument)->Unit(benchmark::kMillisecond);

void report_memory() {
  using bench::peak_of;
  auto line = [](const char* what, std::uint64_t peak) { bench::print_peak(what, 36, peak); };
  bench::print_large_config_header();
  line("parse", peak_of([] { benchmark::DoNotOptimize(formats::toml::parse_value(config_text())); }));
  line("parse + typed read of the document", peak_of([] {
         auto value = formats::toml::parse_value(config_text());
         benchmark::DoNotOptimize(value && read_typed(*value));
       }));
  line("loading (both parses and the reads)", peak_of([] {
         auto loaded = config::parse_config_document(config_text());
         if (!loaded) std::printf("loading failed: %s\n", loaded.error().message().c_str());
         benchmark::DoNotOptimize(loaded);
       }));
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
