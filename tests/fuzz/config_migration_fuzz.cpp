// Any bytes into the rewrite `config migrate` applies. It may refuse, with a text, but never with
// one of its own edits failing: the checks before an edit make sure of it. What it writes must be
// a valid document that holds the values it was given with only the reported changes made, and
// the bytes outside what it reports as rewritten — an upstream's `config` table, the legacy
// routing line, a rule's section — must come back unchanged and in order; with nothing reported,
// the whole text must.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_migration/legacy_layout.hpp"
#include "commons/unicode.hpp"
#include "formats/toml/editor.hpp"
#include "support/value_tree.hpp"

using namespace trovane;
using formats::Entry;
using formats::Span;
using formats::Value;
using formats::ValueKind;
using formats::toml::Editor;
using formats::toml::PathStep;
using formats::toml::TablePath;
using namespace trovane::testing::tree;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// Takes the entry out of the table, or nothing.
std::optional<Entry> take(Value& table, std::string_view key) {
  auto it = std::find_if(table.entries.begin(), table.entries.end(), [&](const Entry& e) { return e.key == key; });
  if (it == table.entries.end()) return std::nullopt;
  Entry out = std::move(*it);
  table.entries.erase(it);
  return out;
}

void put(Value& table, std::string_view key, Value value) {
  table.entries.push_back(Entry{formats::Key(key), {}, std::move(value)});
}

bool is_wireguard(const Value& upstream) {
  const Value* type = upstream.find("type");
  if (type == nullptr || type->kind != ValueKind::String || type->text.size() != 9) return false;
  return std::ranges::equal(type->text, std::string_view("wireguard"),
                            [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y; });
}

// The flat fields of a moved upstream's `config`, as the interface and peer tables they become.
void move_flat_fields(Value& config) {
  Value interface = table({});
  Value peer = table({});
  for (auto field : app::config_migration::WIREGUARD_INTERFACE_FIELDS) {
    auto e = take(config, field);
    if (!e) continue;
    const bool blank_dns =
        field == "dns" && e->value.kind == ValueKind::String && commons::unicode_trim(e->value.text).empty();
    if (!blank_dns) put(interface, field, std::move(e->value));
  }
  for (auto field : app::config_migration::WIREGUARD_PEER_FIELDS) {
    if (auto e = take(config, field)) put(peer, field, std::move(e->value));
  }
  put(config, "interface", std::move(interface));
  put(config, "peer", std::move(peer));
}

// The input bytes outside `touched` must stand in `out` in their order, the first piece at its
// start and the last at its end.
bool keeps_untouched_bytes(std::string_view in, std::vector<Span> touched, std::string_view out) {
  std::sort(touched.begin(), touched.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (const Span& span : touched) {
    if (span.begin > in.size() || span.end > in.size() || span.begin > span.end) return false;
    pieces.push_back(in.substr(at, span.begin > at ? span.begin - at : 0));
    at = std::max(at, span.end);
  }
  pieces.push_back(in.substr(at));
  if (pieces.size() == 1) return in == out;
  const std::string_view first = pieces.front();
  const std::string_view last = pieces.back();
  if (first.size() + last.size() > out.size() || !out.starts_with(first) || !out.ends_with(last)) return false;
  const std::string_view middle = out.substr(first.size(), out.size() - first.size() - last.size());
  std::size_t from = 0;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t found = middle.find(pieces[i], from);
    if (found == std::string_view::npos) return false;
    from = found + pieces[i].size();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto outcome = app::config_migration::migrate_config_document(text);
  if (!outcome) {
    const std::string& refusal = outcome.error();
    check(!refusal.empty());
    check(refusal.find("internal edit failed") == std::string::npos ||
          text.find("internal edit failed") != std::string_view::npos);
    return 0;
  }
  const bool changed = !outcome->moved_wireguard_upstreams.empty() || outcome->routing_rewrite ||
                       !outcome->removed_resolve_ip_rules.empty();
  if (!changed) {
    check(outcome->text == text);
    return 0;
  }
  auto before = Editor::open(std::string(text));
  check(before.has_value());
  auto after = Editor::open(outcome->text);
  check(after.has_value());

  // The values the rewrite was given, with the reported changes made.
  Value expected = before->value();
  std::vector<Span> touched;
  Value* proxy = find_value(expected, "proxy");
  check(proxy != nullptr);
  std::size_t moved = 0;
  if (Value* upstreams = find_value(*proxy, "upstreams"); upstreams != nullptr && upstreams->kind == ValueKind::Array) {
    for (std::size_t i = 0; i < upstreams->items.size(); ++i) {
      Value& upstream = upstreams->items[i];
      if (upstream.kind != ValueKind::Table || !is_wireguard(upstream)) continue;
      Value* config = find_value(upstream, "config");
      check(config != nullptr && config->kind == ValueKind::Table);
      if (config->find("interface") != nullptr || config->find("peer") != nullptr) continue;
      move_flat_fields(*config);
      auto region = before->open_region({"proxy", PathStep("upstreams", i), "config"});
      check(region.has_value());
      touched.push_back(region->span);
      ++moved;
    }
  }
  check(moved == outcome->moved_wireguard_upstreams.size());
  if (outcome->routing_rewrite) {
    Value* routing = find_value(*proxy, "routing");
    check(routing != nullptr);
    auto legacy = take(*routing, "resolve_domain_for_ip_rules");
    check(legacy && legacy->value.kind == ValueKind::Boolean && legacy->value.boolean);
    put(*routing, "resolve_for_ip_rules", str("always"));
    auto line = before->find_key({"proxy", "routing"}, "resolve_domain_for_ip_rules");
    check(line.has_value());
    touched.push_back(line->line);
  }
  check(std::ranges::is_sorted(outcome->removed_resolve_ip_rules));
  for (std::size_t i : outcome->removed_resolve_ip_rules) {
    Value* rules = find_value(*proxy, "rules");
    check(rules != nullptr && rules->kind == ValueKind::Array && i < rules->items.size());
    check(take(rules->items[i], "resolve_ip").has_value());
    auto region = before->open_region({"proxy", PathStep("rules", i)});
    check(region.has_value());
    touched.push_back(region->span);
  }
  check(same_values(expected, after->value()));
  check(keeps_untouched_bytes(text, touched, outcome->text));
  return 0;
}
