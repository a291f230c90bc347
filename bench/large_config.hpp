#pragma once

// The large configuration of the reading benchmarks: a valid document of about 2 MB with 10,000
// static join tokens and 10,000 ACL rules, and its typed read in the loading's order (the system
// envelope over the whole top-level table, then the root reader over the rest).

#include <cstdio>
#include <string>

#include "config/config.hpp"
#include "config/system_config.hpp"
#include "formats/value.hpp"
#include "runtime/counting_allocator.hpp"

namespace trovane::bench {

inline std::string make_large_config() {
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

inline const std::string& large_config_text() {
  static const std::string text = make_large_config();
  return text;
}

// The typed read of the whole document, as the loading does it; true when every entry arrived.
inline bool read_large_config(formats::Value& top) {
  auto envelope = config::visit_system_envelope_table(top);
  if (!envelope) return false;
  std::erase_if(top.entries, [](const formats::Entry& e) { return e.key == "system"; });
  auto config = config::visit_config_table(top);
  return config && config->mesh && config->mesh->acl.size() == 10000 &&
         config->mesh->control->join_tokens.size() == 10000;
}

// Heap bytes held at the peak of `work`, beyond what was live before it started.
template <typename Work>
std::uint64_t peak_of(Work work) {
  auto& counters = runtime::allocation_counters();
  const std::uint64_t before = counters.allocated_bytes.load();
  counters.peak_allocated_bytes.store(before);
  work();
  return counters.peak_allocated_bytes.load() - before;
}

// One line of the memory report: the peak beyond the text, and with the text against its size.
inline void print_peak(const char* what, int width, std::uint64_t peak) {
  const double size = static_cast<double>(large_config_text().size());
  std::printf("%-*s peak %6.2f MB beyond the text; with the text %.2fx the file size\n", width, what,
              static_cast<double>(peak) / 1e6, (static_cast<double>(peak) + size) / size);
}

inline void print_large_config_header() {
  std::printf("configuration: %.2f MB, 10000 join tokens and 10000 ACL rules\n",
              static_cast<double>(large_config_text().size()) / 1e6);
}

}  // namespace trovane::bench
