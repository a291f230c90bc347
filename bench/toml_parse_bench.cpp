// Parsing a large configuration: 10,000 static join tokens and 10,000 ACL rules (about 2.5 MB),
// through our parser (with the conversion to the document tree and the typed read of both lists)
// beside the toml++ parser reading the same text. Prints time per parse and the peak of heap
// bytes each path holds on top of the text.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <toml++/toml.h>

#include "config/mesh_lists.hpp"
#include "formats/toml/document.hpp"
#include "runtime/counting_allocator.hpp"

namespace {

using namespace trovane;

std::string make_config() {
  std::string text =
      "version = 1\n\n[general]\nlog_level = \"info\"\n\n"
      "[mesh]\nenabled = true\nroles = [\"control\", \"relay\"]\n\n"
      "[mesh.control]\nlisten = \"0.0.0.0:7443\"\npool = \"100.64.0.0/10\"\n\n";
  char buf[512];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(buf, sizeof buf,
                  "[[mesh.control.join_tokens]]\n"
                  "token = \"jt-%05d-4f1c2b7e9a0d3c5f\"\n"
                  "reusable = %s\n"
                  "max_uses = %d\n"
                  "expires_at_unix_seconds = %d\n"
                  "bind_roles = [\"edge\"%s]\n\n",
                  i, i % 3 == 0 ? "true" : "false", 1 + i % 50, 1893456000 + i,
                  i % 5 == 0 ? ", \"gateway\"" : "");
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

bool read_lists(const formats::Value& root) {
  const formats::Value* mesh = root.find("mesh");
  const formats::Value* control = mesh->find("control");
  auto tokens = config::visit_mesh_join_token_list(*control->find("join_tokens"));
  auto rules = config::visit_mesh_acl_rule_list(*mesh->find("acl"));
  return tokens && rules && tokens->size() == 10000 && rules->size() == 10000;
}

void BM_TrovaneParseValue(benchmark::State& state) {
  for (auto _ : state) {
    auto value = formats::toml::parse_value(config_text());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(BM_TrovaneParseValue)->Unit(benchmark::kMillisecond);

void BM_TrovaneParseValueAndReadRecords(benchmark::State& state) {
  for (auto _ : state) {
    auto value = formats::toml::parse_value(config_text());
    if (!value || !read_lists(*value)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config_text().size()));
}
BENCHMARK(BM_TrovaneParseValueAndReadRecords)->Unit(benchmark::kMillisecond);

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

// Heap bytes held at the peak of `work`, beyond what was live before it started.
template <typename Work>
std::uint64_t peak_of(Work work) {
  auto& counters = runtime::allocation_counters();
  std::uint64_t before = counters.allocated_bytes.load();
  counters.peak_allocated_bytes.store(before);
  work();
  return counters.peak_allocated_bytes.load() - before;
}

void report_memory() {
  const double size = static_cast<double>(config_text().size());
  auto line = [&](const char* what, std::uint64_t peak) {
    std::printf("%-44s peak %6.2f MB beyond the text; with the text %.2fx the file size\n", what, peak / 1e6,
                (peak + size) / size);
  };
  std::printf("configuration: %.2f MB, 10000 join tokens and 10000 ACL rules\n", size / 1e6);
  line("trovane parse_value", peak_of([] { benchmark::DoNotOptimize(formats::toml::parse_value(config_text())); }));
  line("trovane parse_value + typed read of both lists", peak_of([] {
         auto value = formats::toml::parse_value(config_text());
         benchmark::DoNotOptimize(read_lists(*value));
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
