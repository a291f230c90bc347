// Reading a whole large configuration into typed records: a valid document of about 2 MB with
// 10,000 static join tokens and 10,000 ACL rules, through the system envelope and the root reader,
// as the loading does. The parse is measured on its own beside it, so the typed-read stage is the
// difference. Prints the peak of heap bytes held on top of the text.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "config/config.hpp"
#include "config/system_config.hpp"
#include "formats/toml/document.hpp"
#include "runtime/counting_allocator.hpp"

namespace {

using namespace trovane;

std::string make_config() {
  std::string text =
      "version = 1\n\n[general]\nlog_level = \"info\"\n\n[dns]\n\n[proxy]\n\n"
      "[system.network]\napply_on_start = false\n\n"
      "[mesh]\nenabled = true\nnode_name = \"control-01\"\nroles = [\"control\", \"relay\"]\n\n"
      "[mesh.groups]\nops = [\"node-00001\", \"node-00002\"]\n\n"
      "[mesh.control]\nlisten = \"0.0.0.0:7443\"\n\n"
      "[mesh.control.tls]\ncert_path = \"control.pem\"\nkey_path = \"control.key\"\n\n";
  char buf[512];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(buf, sizeof buf,
                  "[[mesh.control.join_tokens]]\n"
                  "token = \"jt-%05d-4f1c2b7e9a0d3c5f\"\n"
                  "reusable = %s\n"
                  "max_uses = %d\n"
                  "expires_at_unix_seconds = %d\n"
                  "bind_roles = [\"edge\"%s]\n\n",
                  i, i % 3 == 0 ? "true" : "false", 1 + i % 50, 1893456000 + i, i % 5 == 0 ? ", \"gateway\"" : "");
    text += buf;
  }
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(buf, sizeof buf,
                  "[[mesh.acl]]\n"
                  "from = [\"group:team-%d\", \"node-%05d\"]\n"
                  "to = [\"10.%d.%d.0/24\"]\n"
                  "%s"
                  "protocol = [\"tcp\", \"udp\"]\n\n",
                  i % 20, i, (i / 256) % 256, i % 256, i % 4 == 0 ? "via = \"gateway-01\"\n" : "");
    text += buf;
  }
  return text;
}

const std::string& config_text() {
  static const std::string text = make_config();
  return text;
}

// The loading's order: the envelope over the whole top-level table, then the root reader over
// the rest.
bool read_typed(formats::Value& top) {
  auto envelope = config::visit_system_envelope_table(top);
  if (!envelope) return false;
  std::erase_if(top.entries, [](const formats::Entry& e) { return e.key == "system"; });
  auto config = config::visit_config_table(top);
  return config && config->mesh && config->mesh->acl.size() == 10000 &&
         config->mesh->control->join_tokens.size() == 10000;
}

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

template <typename Work>
std::uint64_t peak_of(Work work) {
  auto& counters = runtime::allocation_counters();
  const std::uint64_t before = counters.allocated_bytes.load();
  counters.peak_allocated_bytes.store(before);
  work();
  return counters.peak_allocated_bytes.load() - before;
}

void report_memory() {
  const double size = static_cast<double>(config_text().size());
  auto line = [&](const char* what, std::uint64_t peak) {
    std::printf("%-36s peak %6.2f MB beyond the text; with the text %.2fx the file size\n", what, peak / 1e6,
                (peak + size) / size);
  };
  std::printf("configuration: %.2f MB, 10000 join tokens and 10000 ACL rules\n", size / 1e6);
  line("parse", peak_of([] { benchmark::DoNotOptimize(formats::toml::parse_value(config_text())); }));
  line("parse + typed read of the document", peak_of([] {
         auto value = formats::toml::parse_value(config_text());
         benchmark::DoNotOptimize(value && read_typed(*value));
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
