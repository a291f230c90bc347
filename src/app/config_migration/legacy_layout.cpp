/*
 * Rewrites a version-1 TOML configuration through a text editor that leaves untouched bytes as
 * they were. migrate_config_document opens the text and checks the top-level version. When `proxy`
 * is a table it then runs the upstream pass, the routing pass and, only if the routing pass says
 * `resolve_ip` still matters, the rule pass. The upstream and rule passes check the whole document
 * first, edit each target in a region of its own, and commit every region with one replace_regions
 * call. Any check or edit failure becomes the single refusal text; on success the outcome carries
 * the new text and a record of each change.
 */
#include "app/config_migration/legacy_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "commons/unicode.hpp"
#include "config/dataset_reference.hpp"
#include "config/load_document.hpp"
#include "config/load_errors.hpp"
#include "config/rule_checks.hpp"
#include "formats/toml/editor.hpp"

namespace trovane::app::config_migration {

using formats::Value;
using formats::ValueKind;
using formats::toml::Editor;
using formats::toml::ItemKind;
using formats::toml::PathStep;
using formats::toml::TablePath;

namespace {

// How an item is written: a value on a key/value line (inline tables and arrays included), a
// table (with a header, or built from dotted keys) or an array of tables.
enum class Form { Value, Table, ArrayOfTables };

// The form depends on how the value is written in the text, not only on its kind: a table without
// a span comes from dotted keys and counts as Table. Otherwise upper_bound finds the first
// document item whose range ends after the value's start, which is the item holding it. Only when
// that item's non-empty header starts exactly where the value starts is the value a header table
// or an array of tables; anything else is inline.
Form form_of(const Editor& editor, const Value& v) {
  if (v.kind != ValueKind::Table && v.kind != ValueKind::Array) return Form::Value;
  if (v.kind == ValueKind::Table && !v.has_span) return Form::Table;
  const auto& items = editor.document().items();
  auto it = std::upper_bound(items.begin(), items.end(), v.span.begin,
                             [](std::size_t offset, const auto& item) { return offset < item.range.end; });
  // An inline table or array, such as `config = { mtu = 1420 }`, lands here because no header
  // begins at its span.
  if (it == items.end() || it->header.begin != v.span.begin || it->header.size() == 0) return Form::Value;
  if (it->kind == ItemKind::Table) return Form::Table;
  if (it->kind == ItemKind::ArrayOfTables) return Form::ArrayOfTables;
  return Form::Value;
}

// ASCII letters are compared without case and other bytes exactly; strings of different lengths
// never match, so "WireGuard" equals "wireguard" but "wireguard " does not.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Inserted comment lines follow the document's own line break.
std::string with_line_break(std::string_view lines, std::string_view document) {
  // Only the first line feed is checked. If a carriage return comes before it, every line feed in
  // the inserted text gets one too, so "# a\n" becomes "# a\r\n"; a document without line feeds,
  // or one starting with a bare line feed, keeps plain line feeds.
  auto lf = document.find('\n');
  if (lf == std::string_view::npos || lf == 0 || document[lf - 1] != '\r') return std::string(lines);
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Spans are byte offsets into the editor's current text, so a span must be read before any edit
// moves that text.
std::string_view slice(const Editor& editor, formats::Span span) {
  return editor.text().substr(span.begin, span.end - span.begin);
}

// Takes the path by value, so the caller's path is not changed.
TablePath with(TablePath path, PathStep step) {
  path.push_back(std::move(step));
  return path;
}

// An edit the checks before it made sure of cannot fail; if it does, the run is refused rather than
// a half-edited document written.
std::string edit_failure(const formats::toml::EditError& e) { return "internal edit failed: " + e.message; }

using Refusal = std::unexpected<std::string>;

constexpr std::string_view kConfigNotTable =
    "`config` must be a `[proxy.upstreams.config]` table; rewrite the inline table first so the migration can place "
    "`interface` / `peer` without guessing";

// The upstream name is passed through redact_if_sensitive before it is put in the message.
std::string upstream_refusal(std::size_t index, std::string_view name, std::string_view text) {
  return fmt::format("proxy.upstreams[{}] (`{}`): {}", index, config::redact_if_sensitive(name), text);
}

// The tables a flat WireGuard config is split into, in the order they are made, with their fields.
struct WireguardTable {
  std::string_view name;
  std::span<const std::string_view> fields;
};
// The order matters: `interface` is created and filled before `peer` below the same `config`.
constexpr WireguardTable kWireguardTables[] = {{"interface", WIREGUARD_INTERFACE_FIELDS},
                                               {"peer", WIREGUARD_PEER_FIELDS}};

// The listed fields that `config` holds must be plain values to be moved.
std::expected<void, std::string> check_plain_fields(const Editor& editor, const TablePath& config,
                                                    std::string_view target, std::span<const std::string_view> fields) {
  // Precondition: `config` names an existing table, because find_table is dereferenced without a
  // check. Only listed keys are checked. Inline tables and arrays count as plain values, so only a
  // listed field written with its own header, such as `[proxy.upstreams.config.dns]`, or as an
  // array of tables is refused, and the first such field gives the message.
  for (const auto& entry : editor.find_table(config)->entries) {
    if (std::ranges::find(fields, entry.key) == fields.end()) continue;
    if (form_of(editor, entry.value) != Form::Value) {
      return Refusal(fmt::format("`{}` must be a plain value to be moved into `{}`", entry.key, target));
    }
  }
  return {};
}

// Moves the listed fields of `config` into the new table `target` below it, in the order they
// stand in `config`, each with the comment lines written above it.
std::expected<void, std::string> move_fields_into_table(Editor& editor, const TablePath& config, std::string_view target,
                                                         std::span<const std::string_view> fields) {
  // Keys are copied out in document order before any edit. The loop below reads the table again
  // after each removal instead of holding on to its entries.
  std::vector<std::string> keys;
  for (const auto& entry : editor.find_table(config)->entries) {
    if (std::ranges::find(fields, entry.key) != fields.end()) keys.emplace_back(entry.key);
  }
  // For example, moving from `proxy.upstreams[0].config` creates
  // `proxy.upstreams[0].config.interface`.
  const TablePath table = with(config, std::string(target));
  if (auto made = editor.insert_table(table); !made) return Refusal(edit_failure(made.error()));
  // Comments of dropped keys wait here and go above the next key that is moved. If none follows,
  // they go before the new table's header.
  std::string pending;
  for (const auto& key : keys) {
    // `check_plain_fields` has made sure it is a plain value.
    const Value* item = editor.find_table(config)->find(key);
    auto loc = editor.find_key(config, key);
    if (!loc) return Refusal(edit_failure({"no line for `" + key + "`"}));
    std::string comments = comment_lines(slice(editor, loc->preceding));
    std::string value(slice(editor, loc->value));
    std::string trailing(slice(editor, loc->trailing));
    // A `dns` string that is empty or only whitespace, such as `dns = "  "`, is removed but not
    // moved. Its comment lines are kept.
    bool drop = key == "dns" && item->kind == ValueKind::String && commons::unicode_trim(item->text).empty();
    if (auto removed = editor.remove_key_lines(config, key); !removed) return Refusal(edit_failure(removed.error()));
    if (drop) {
      pending += comments + trailing_comment(trailing);
      continue;
    }
    // Waiting comments come first, then the key's own comment lines, so they keep their order from
    // the source.
    std::string leading = with_line_break(pending + comments, editor.text());
    pending.clear();
    // The value and its trailing text are copied as written, so quoting, spacing and any trailing
    // comment survive the move.
    if (auto added = editor.insert_key(table, key, value + trailing, leading); !added) {
      return Refusal(edit_failure(added.error()));
    }
  }
  // This happens when every listed key was dropped or when the last moved key was followed only by
  // dropped ones.
  if (!pending.empty()) {
    if (auto added = editor.insert_before_header(table, with_line_break(pending, editor.text())); !added) {
      return Refusal(edit_failure(added.error()));
    }
  }
  return {};
}

// Precondition: `proxy` is a table. A missing `upstreams` and an empty inline `upstreams = []`
// both leave the document alone. Any other form than `[[proxy.upstreams]]` is refused.
std::expected<void, std::string> migrate_upstreams(Editor& editor, MigrationOutcome& outcome) {
  const TablePath proxy{"proxy"};
  const Value* upstreams = editor.find_table(proxy)->find("upstreams");
  if (upstreams == nullptr) return {};
  const Form form = form_of(editor, *upstreams);
  if (form == Form::Value && upstreams->kind == ValueKind::Array && upstreams->items.empty()) return {};
  if (form != Form::ArrayOfTables) {
    return Refusal("`proxy.upstreams` must be an array of tables (`[[proxy.upstreams]]`) to be migrated safely");
  }

  struct Remembered {
    std::size_t index;
    std::string name;
  };
  std::vector<Remembered> wireguard;
  // First pass: checks every upstream whose `type` is "wireguard" in any letter case before any
  // edit is made, and keeps its index and display name.
  for (std::size_t i = 0; i < upstreams->items.size(); ++i) {
    const Value& entry = upstreams->items[i];
    const Value* type = entry.find("type");
    if (type == nullptr || type->kind != ValueKind::String || !ascii_iequals(type->text, "wireguard")) continue;
    const Value* name = entry.find("name");
    // A missing or non-string `name` is shown as "<unnamed>".
    std::string shown = name != nullptr && name->kind == ValueKind::String ? name->text : "<unnamed>";
    const Value* config = entry.find("config");
    if (config == nullptr) return Refusal(upstream_refusal(i, shown, "wireguard upstream has no `config` table"));
    // `config` must be a table written as a table, not inline. A config built from dotted keys
    // passes here and is refused further down.
    if (config->kind != ValueKind::Table || form_of(editor, *config) != Form::Table) {
      return Refusal(upstream_refusal(i, shown, kConfigNotTable));
    }
    wireguard.push_back({i, std::move(shown)});
  }

  // Each upstream's tables are rewritten in a region of their own and the document is read again
  // once at the end: a file with thousands of upstreams is not re-read after every edit.
  std::vector<formats::toml::TableRegion> regions;
  for (const auto& [index, name] : wireguard) {
    const TablePath config{"proxy", PathStep("upstreams", index), "config"};
    const Value* table = editor.find_table(config);
    // A config that already has `interface` or `peer` counts as migrated and is skipped, unless
    // flat fields remain. The flat fields are then listed in field order, for example "mtu,
    // endpoint", and the file is refused.
    if (table->find("interface") != nullptr || table->find("peer") != nullptr) {
      std::string flat;
      for (auto fields : {std::span<const std::string_view>(WIREGUARD_INTERFACE_FIELDS),
                          std::span<const std::string_view>(WIREGUARD_PEER_FIELDS)}) {
        for (auto field : fields) {
          if (table->find(field) == nullptr) continue;
          if (!flat.empty()) flat += ", ";
          flat += field;
        }
      }
      if (!flat.empty()) {
        return Refusal(upstream_refusal(
            index, name,
            fmt::format("config mixes current `interface`/`peer` tables with legacy flat field(s) {}; resolve the "
                        "duplication by hand first",
                        flat)));
      }
      continue;
    }
    // `private_key`, `address` and every peer field must be present; `dns` and `mtu` are optional.
    for (auto fields : {std::span<const std::string_view>(WIREGUARD_REQUIRED_INTERFACE_FIELDS),
                        std::span<const std::string_view>(WIREGUARD_PEER_FIELDS)}) {
      for (auto field : fields) {
        if (table->find(field) == nullptr) {
          return Refusal(upstream_refusal(index, name, fmt::format("missing required legacy field `{}`", field)));
        }
      }
    }
    // Flat fields written as dotted keys (`config.mtu = 1420` under the upstream's header) have no
    // section of their own for the new tables to follow.
    if (!table->has_span) return Refusal(upstream_refusal(index, name, kConfigNotTable));
    // Checked in the whole document, which may define parts of `config` outside its region.
    for (const auto& [target, fields] : kWireguardTables) {
      if (auto plain = check_plain_fields(editor, config, target, fields); !plain) {
        return Refusal(upstream_refusal(index, name, plain.error()));
      }
    }
    // The region edits its own copy of the config section; `region->path` names the same table
    // inside that copy.
    auto region = editor.open_region(config);
    if (!region) return Refusal(upstream_refusal(index, name, edit_failure(region.error())));
    for (const auto& [target, fields] : kWireguardTables) {
      if (auto moved = move_fields_into_table(region->editor, region->path, target, fields); !moved) {
        return Refusal(upstream_refusal(index, name, moved.error()));
      }
    }
    // An upstream is recorded only after both of its tables were filled.
    regions.push_back(std::move(*region));
    outcome.moved_wireguard_upstreams.push_back(name);
  }
  // With no region the editor was never changed, and the text equals the input.
  if (regions.empty()) return {};
  if (auto put = editor.replace_regions(regions); !put) return Refusal(edit_failure(put.error()));
  return {};
}

// The legacy key stays in the text as written here, and the routing refusals quote it.
constexpr std::string_view kLegacyRoutingKey = "resolve_domain_for_ip_rules";
constexpr std::string_view kRoutingKey = "resolve_for_ip_rules";

// Whether the `resolve_ip` step still runs.
std::expected<bool, std::string> migrate_routing(Editor& editor, MigrationOutcome& outcome) {
  const TablePath routing_path{"proxy", "routing"};
  const Value* routing = editor.find_table({"proxy"})->find("routing");
  // Returns whether the rule pass should run: true when `routing` is missing, has no legacy key or
  // was rewritten, and false when the current key is already there.
  if (routing == nullptr) return true;
  const bool table_like = routing->kind == ValueKind::Table;
  const Value* legacy = table_like ? routing->find(kLegacyRoutingKey) : nullptr;
  const bool current = table_like && routing->find(kRoutingKey) != nullptr;
  // Both keys together are refused instead of guessing which one wins.
  if (legacy != nullptr && current) {
    return Refusal(fmt::format("proxy.routing mixes legacy `{}` with current `{}`; keep only `{}`", kLegacyRoutingKey,
                               kRoutingKey, kRoutingKey));
  }
  if (current) return false;
  if (legacy == nullptr) return true;
  // A table built from dotted keys inside an inline `proxy` is itself inline.
  const bool inside_inline = form_of(editor, *editor.value().find("proxy")) == Form::Value;
  if (inside_inline || form_of(editor, *routing) != Form::Table) {
    return Refusal(fmt::format(
        "proxy.routing must be a `[proxy.routing]` table to rewrite `{}` in place; expand the inline table first",
        kLegacyRoutingKey));
  }
  // The legacy key must be a boolean written on a key/value line of its own.
  if (legacy->kind != ValueKind::Boolean || form_of(editor, *legacy) != Form::Value) {
    return Refusal(fmt::format("proxy.routing.{} must be a boolean to be rewritten as `{}`", kLegacyRoutingKey, kRoutingKey));
  }
  // Only `true` has a direct mapping; `false` is refused with the manual choices spelled out.
  if (!legacy->boolean) {
    return Refusal(fmt::format(
        "proxy.routing.{} = false has no behavior-preserving equivalent: it also hid already-known IPs (dns.rules "
        "host overrides, TUN destination IPs) from ip_cidr/geoip rules, while every `{}` value now lets known IPs "
        "match. Choose by hand: `{} = \"never\"` (no lookups for domain targets; known IPs match) or "
        "`\"on_demand\"` (resolve when an applicable ip_cidr/geoip rule precedes the first match); then remove any "
        "`resolve_ip = true` from domain/geosite/fallback rules (only `resolve_ip = false` on ip_cidr/geoip rules "
        "is accepted) and re-run",
        kLegacyRoutingKey, kRoutingKey, kRoutingKey));
  }
  // The new entry takes the old one's place, spacing and trailing comment.
  if (auto set = editor.set_value(routing_path, kLegacyRoutingKey, "\"always\""); !set) {
    // The value is set while the key still has its old name, then the key is renamed. So
    // `resolve_domain_for_ip_rules = true` becomes `resolve_for_ip_rules = "always"` on the same
    // line.
    return Refusal(edit_failure(set.error()));
  }
  if (auto renamed = editor.rename_key(routing_path, kLegacyRoutingKey, kRoutingKey); !renamed) {
    return Refusal(edit_failure(renamed.error()));
  }
  outcome.routing_rewrite = config::ResolveForIpRules::Always;
  // True, so the rule pass runs after this rewrite.
  return true;
}

// Precondition: `proxy` is a table. A missing or non-array `rules` is left alone. An inline array
// is left alone unless an inline table element has `resolve_ip`, which is refused.
std::expected<void, std::string> migrate_rule_resolve_ip(Editor& editor, MigrationOutcome& outcome) {
  const Value* rules = editor.find_table({"proxy"})->find("rules");
  if (rules == nullptr || rules->kind != ValueKind::Array) return {};
  const Form form = form_of(editor, *rules);
  if (form == Form::Value) {
    for (const auto& element : rules->items) {
      if (element.kind == ValueKind::Table && element.find("resolve_ip") != nullptr) {
        return Refusal(
            "`proxy.rules` entries carrying `resolve_ip` must be written as `[[proxy.rules]]` tables to be "
            "normalized safely; expand the inline array first");
      }
    }
    return {};
  }
  // Other forms have no rule tables to edit, so they are left as written.
  if (form != Form::ArrayOfTables) return {};
  const std::size_t count = rules->items.size();
  // As with upstreams: each rule is edited in its own region, the document read again once.
  std::vector<formats::toml::TableRegion> regions;
  // Each rule is deserialized so it can be classified. Rules that fail to load are refused with a
  // redacted complaint, and IP-matching rules keep their `resolve_ip`.
  for (std::size_t i = 0; i < count; ++i) {
    const TablePath entry_path{"proxy", PathStep("rules", i)};
    const Value* entry = editor.find_table(entry_path);
    if (entry == nullptr || entry->find("resolve_ip") == nullptr) continue;
    auto rule = config::deserialize_proxy_rule(*entry);
    if (!rule) {
      return Refusal(fmt::format("proxy.rules[{}]: {}", i, config::redact_value_complaint(rule.error().message)));
    }
    if (is_ip_matching_rule(*rule)) continue;

    // Finds the first plain key after `resolve_ip` in the rule. The comments of the removed line
    // are put before that key, so they stay next to the text they stood beside.
    std::optional<std::string> next;
    bool after = false;
    for (const auto& e : entry->entries) {
      if (e.key == "resolve_ip") {
        after = true;
      } else if (after && form_of(editor, e.value) == Form::Value) {
        next = e.key;
        break;
      }
    }
    auto region = editor.open_region(entry_path);
    if (!region) return Refusal(edit_failure(region.error()));
    Editor& local = region->editor;
    const TablePath& local_path = region->path;
    auto loc = local.find_key(local_path, "resolve_ip");
    if (!loc) return Refusal(edit_failure({"no line for `resolve_ip`"}));
    // The preceding comment lines plus the trailing comment. For example, `resolve_ip = true #
    // old` keeps "# old\n".
    std::string moved = comment_lines(slice(local, loc->preceding)) + trailing_comment(slice(local, loc->trailing));
    if (auto removed = local.remove_key_lines(local_path, "resolve_ip"); !removed) {
      return Refusal(edit_failure(removed.error()));
    }
    // A line without comments is only removed, and nothing is inserted.
    if (!moved.empty()) {
      moved = with_line_break(moved, local.text());
      auto placed = next ? local.insert_before_key(local_path, *next, moved)
                         : local.insert_before_header(local_path, moved);
      if (!placed) return Refusal(edit_failure(placed.error()));
    }
    regions.push_back(std::move(*region));
    // The index is the rule's position in `proxy.rules`, counting from zero.
    outcome.removed_resolve_ip_rules.push_back(i);
  }
  if (regions.empty()) return {};
  if (auto put = editor.replace_regions(regions); !put) return Refusal(edit_failure(put.error()));
  return {};
}

}  // namespace

// Splits on line feeds and trims each line. Only lines starting with '#' are kept, each ended with
// one line feed, so "  # a\n\n# b" gives "# a\n# b\n".
std::string comment_lines(std::string_view leading) {
  std::string out;
  while (!leading.empty()) {
    std::size_t lf = leading.find('\n');
    std::string_view line = leading.substr(0, lf);
    leading = lf == std::string_view::npos ? std::string_view() : leading.substr(lf + 1);
    line = commons::unicode_trim(line);
    if (line.starts_with('#')) out.append(line).append("\n");
  }
  return out;
}

// Takes everything from the first '#' to the end, so " # keep" gives "# keep\n"; text without '#'
// gives an empty string.
std::string trailing_comment(std::string_view trailing) {
  std::size_t hash = trailing.find('#');
  if (hash == std::string_view::npos) return {};
  return std::string(trailing.substr(hash)) + "\n";
}

// A rule with no `when` never matches by IP. `ip_cidr` or `geoip` always does. `domain` counts
// only when it parses as a dataset reference of kind Geoip.
bool is_ip_matching_rule(const config::ProxyRule& rule) {
  if (!rule.when) return false;
  if (rule.when->ip_cidr || rule.when->geoip) return true;
  if (!rule.when->domain) return false;
  // The same reading the rule checks give `domain`, so the rewrite keeps exactly the `resolve_ip`
  // those checks accept.
  auto reference = config::parse_dataset_reference(*rule.when->domain);
  return reference && reference->kind == config::DatasetKind::Geoip;
}

std::expected<MigrationOutcome, std::string> migrate_config_document(std::string_view text) {
  auto opened = Editor::open(std::string(text));
  // A parse failure is rendered with its position in the input text.
  if (!opened) {
    return Refusal("input is not valid TOML: " +
                   config::render_toml_error(opened.error().message, opened.error().span.begin, text));
  }
  Editor& editor = *opened;

  // `version` must be an integer equal to kSupportedConfigVersion. The comparison uses
  // formats::Integer, so an out-of-range literal is reported as written.
  const Value* version = editor.value().find("version");
  if (version == nullptr) return Refusal("missing top-level `version`");
  if (version->kind != ValueKind::Integer) return Refusal("top-level `version` must be an integer");
  if (version->integer != formats::Integer::from_i64(config::kSupportedConfigVersion)) {
    return Refusal(fmt::format("unsupported input version {}; this Core build accepts config v{}",
                               version->integer.to_string(), config::kSupportedConfigVersion));
  }

  MigrationOutcome outcome;
  const Value* proxy = editor.value().find("proxy");
  // Without a `proxy` table no pass runs, and the output text equals the input.
  if (proxy != nullptr && proxy->kind == ValueKind::Table) {
    if (auto done = migrate_upstreams(editor, outcome); !done) return Refusal(done.error());
    auto rules_next = migrate_routing(editor, outcome);
    if (!rules_next) return Refusal(rules_next.error());
    // The rule pass is skipped when the document already uses the current routing key.
    if (*rules_next) {
      if (auto done = migrate_rule_resolve_ip(editor, outcome); !done) return Refusal(done.error());
    }
  }
  outcome.text = std::string(editor.text());
  return outcome;
}

}  // namespace trovane::app::config_migration
