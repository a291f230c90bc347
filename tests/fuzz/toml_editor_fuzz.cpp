// Any bytes as a document for the format-preserving TOML editor; a document that parses takes the
// editor's edits on one of its tables and one of the keys that stand on lines of their own, picked
// by a hash of the text so that every input costs a few dozen re-parses. Each edit either fails
// and leaves the text as it was, or changes only the bytes it is said to (a key's line and the
// comments above it, a value, one run put in or taken out) and gives the values it was asked for,
// every other value unchanged. An edit made in a table's region and put back gives the
// same bytes as the edit made in the whole document.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/toml/editor.hpp"
#include "support/value_tree.hpp"

using namespace trovane::formats;
using namespace trovane::formats::toml;
using namespace trovane::testing::tree;
namespace tree = trovane::testing::tree;

namespace {

// Bounds that keep collecting the candidates cheap next to the edits.
constexpr std::size_t kMaxTables = 16;
constexpr std::size_t kMaxKeys = 64;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3u;
  return h;
}

void check(bool holds) {
  if (!holds) std::abort();
}

// The table at `path`, as `Editor::find_table` finds it.
Value* table_at(Value& root, const TablePath& path) {
  Value* table = &root;
  for (const auto& step : path) {
    Value* next = find_value(*table, step.key);
    if (next == nullptr) return nullptr;
    if (next->kind == ValueKind::Array) {
      if (!step.index || *step.index >= next->items.size()) return nullptr;
      next = &next->items[*step.index];
    }
    if (next->kind != ValueKind::Table) return nullptr;
    table = next;
  }
  return table;
}

// Tables that only dotted keys or longer headers named, and that hold nothing, vanish with their
// last key; they are left out on both sides of a comparison.
void drop_empty_implicit_tables(Value& v) {
  for (auto& item : v.items) drop_empty_implicit_tables(item);
  for (auto& e : v.entries) drop_empty_implicit_tables(e.value);
  std::erase_if(v.entries, [](const Entry& e) {
    return e.value.kind == ValueKind::Table && !e.value.has_span && e.value.entries.empty();
  });
}

bool same_values_but_empty_implicit_tables(Value expected, Value actual) {
  drop_empty_implicit_tables(expected);
  drop_empty_implicit_tables(actual);
  return same_values(expected, actual);
}

// Whether `longer` is `shorter` with one run of bytes put in.
bool one_run_more(std::string_view shorter, std::string_view longer) {
  if (longer.size() < shorter.size()) return false;
  std::size_t prefix = 0;
  while (prefix < shorter.size() && shorter[prefix] == longer[prefix]) ++prefix;
  const std::size_t rest = shorter.size() - prefix;
  return longer.substr(longer.size() - rest) == shorter.substr(prefix);
}

using Edit = std::function<std::expected<void, EditError>(Editor&)>;
// Makes the values before the edit into those it should give; may leave out of both what the edit
// does not decide alone.
using Expect = std::function<void(Value& expected, Value& actual)>;
// Whether the text after the edit is what the edit may make of the text before it.
using Bytes = std::function<bool(std::string_view before, std::string_view after)>;

Bytes inserted(std::size_t size = 0) {
  return [size](std::string_view before, std::string_view after) {
    return after.size() > before.size() && (size == 0 || after.size() == before.size() + size) &&
           one_run_more(before, after);
  };
}

Bytes removed() {
  return [](std::string_view before, std::string_view after) {
    return after.size() < before.size() && one_run_more(after, before);
  };
}

// `before` with [begin, end) replaced by `with`.
Bytes becomes(std::size_t begin, std::size_t end, std::string with) {
  return [=](std::string_view before, std::string_view after) {
    return after == std::string(before.substr(0, begin)) + with + std::string(before.substr(end));
  };
}

// Makes the edit on a copy; a failure must leave the text as it was, a success must change the
// bytes as `bytes` allows and give the values `expect` makes of those before it (when given).
void try_edit(const Editor& base, const Expect& expect, const Bytes& bytes, const Edit& edit) {
  Editor editor = base;
  auto done = edit(editor);
  if (!done) {
    check(!done.error().message.empty());
    check(editor.text() == base.text());
    return;
  }
  check(bytes(base.text(), editor.text()));
  auto reread = parse(std::string(editor.text()));
  check(reread.has_value() && reread->render() == editor.text());
  if (!expect) return;
  Value expected = base.value();
  Value actual = editor.value();
  expect(expected, actual);
  check(same_values_but_empty_implicit_tables(std::move(expected), std::move(actual)));
}

TablePath with(TablePath path, PathStep step) {
  path.push_back(std::move(step));
  return path;
}

// A key the table does not hold yet.
std::string fresh_key(const Value& table, std::string_view stem) {
  std::string key(stem);
  while (table.find(key) != nullptr) key += '_';
  return key;
}

// The tables of the document, depth first, with their paths.
void collect_tables(const Value& table, const TablePath& path, std::vector<TablePath>& out) {
  for (const auto& e : table.entries) {
    if (out.size() >= kMaxTables) return;
    if (e.value.kind == ValueKind::Table) {
      const TablePath child = with(path, std::string(e.key));
      out.push_back(child);
      collect_tables(e.value, child, out);
    } else if (e.value.kind == ValueKind::Array) {
      for (std::size_t i = 0; i < e.value.items.size() && out.size() < kMaxTables; ++i) {
        if (e.value.items[i].kind != ValueKind::Table) continue;
        const TablePath child = with(path, PathStep(std::string(e.key), i));
        out.push_back(child);
        collect_tables(e.value.items[i], child, out);
      }
    }
  }
}

void edit_key(const Editor& base, const TablePath& table, const std::string& key) {
  const Expect gone = [&](Value& v, Value&) {
    Value* t = table_at(v, table);
    check(t != nullptr);
    std::erase_if(t->entries, [&](const Entry& e) { return e.key == key; });
  };
  const Expect seven = [&](Value& v, Value&) {
    Value* t = table_at(v, table);
    check(t != nullptr && find_value(*t, key) != nullptr);
    *find_value(*t, key) = integer(7);
  };
  const std::string new_name = fresh_key(*base.find_table(table), "renamed key");
  const Expect renamed = [&](Value& v, Value&) {
    Value* t = table_at(v, table);
    check(t != nullptr);
    for (auto& e : t->entries) {
      if (e.key == key) e.key = trovane::formats::Key(new_name);
    }
  };
  const Expect unchanged = [](Value&, Value&) {};
  const KeyLocation loc = *base.find_key(table, key);
  const Range last = base.document().parts(base.document().items()[loc.item].key).back().range;
  try_edit(base, gone, becomes(loc.leading.begin, loc.line.end, ""),
           [&](Editor& e) { return e.remove_key(table, key); });
  try_edit(base, gone, becomes(loc.preceding.begin, loc.line.end, ""),
           [&](Editor& e) { return e.remove_key_lines(table, key); });
  try_edit(base, seven, becomes(loc.value.begin, loc.value.end, "7"),
           [&](Editor& e) { return e.set_value(table, key, "7"); });
  try_edit(base, renamed, becomes(last.begin, last.end, "\"" + new_name + "\""),
           [&](Editor& e) { return e.rename_key(table, key, new_name); });
  try_edit(base, unchanged, becomes(loc.preceding.begin, loc.preceding.begin, "# above\n"),
           [&](Editor& e) { return e.insert_before_key(table, key, "# above\n"); });
}

void edit_table(const Editor& base, const TablePath& table) {
  const Value* before = base.find_table(table);
  const std::string key = fresh_key(*before, "added");
  const Expect added = [&](Value& v, Value&) {
    Value* t = table_at(v, table);
    check(t != nullptr);
    t->entries.push_back(Entry{trovane::formats::Key(key), {}, integer(1)});
  };
  const std::string sub = fresh_key(*before, "sub table");
  const Expect sub_added = [&](Value& v, Value&) {
    Value* t = table_at(v, table);
    check(t != nullptr);
    // A header of its own gives the new table a span, as the value read back has.
    t->entries.push_back(Entry{trovane::formats::Key(sub), {}, tree::at(tree::table({}), 0, 0)});
  };
  const Expect unchanged = [](Value&, Value&) {};
  // What a removed table leaves in its parent depends on what else names it; every other root
  // entry stays.
  const Expect others_kept = [&](Value& expected, Value& actual) {
    for (Value* v : {&expected, &actual}) {
      std::erase_if(v->entries, [&](const Entry& e) { return e.key == table.front().key; });
    }
  };
  try_edit(base, added, inserted(), [&](Editor& e) { return e.insert_key(table, key, "1", "# new\n"); });
  try_edit(base, sub_added, inserted(), [&](Editor& e) { return e.insert_table(with(table, sub)); });
  try_edit(base, unchanged, inserted(8), [&](Editor& e) { return e.insert_before_header(table, "# above\n"); });
  try_edit(base, others_kept, removed(), [&](Editor& e) { return e.remove_table(table); });
}

// The edits of the region's table, each made in the whole document and in the region.
void edit_region(const Editor& base, const TablePath& table) {
  auto opened = base.open_region(table);
  if (!opened) return;
  const Value* before = base.find_table(table);
  std::vector<std::function<std::expected<void, EditError>(Editor&, const TablePath&)>> edits = {
      [&](Editor& e, const TablePath& t) { return e.insert_key(t, fresh_key(*before, "added"), "1"); },
      [&](Editor& e, const TablePath& t) { return e.insert_table(with(t, fresh_key(*before, "sub"))); },
      [&](Editor& e, const TablePath& t) { return e.insert_before_header(t, "# above\n"); },
  };
  if (!before->entries.empty()) {
    const std::string first(before->entries.front().key);
    edits.push_back([first](Editor& e, const TablePath& t) { return e.remove_key_lines(t, first); });
    edits.push_back([first](Editor& e, const TablePath& t) { return e.insert_before_key(t, first, "# k\n"); });
  }
  for (const auto& edit : edits) {
    Editor whole = base;
    if (!edit(whole, table)) continue;
    auto region = base.open_region(table);
    check(region.has_value());
    if (!edit(region->editor, region->path)) continue;
    Editor put = base;
    if (!put.replace_regions({&*region, 1})) continue;
    check(put.text() == whole.text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto opened = Editor::open(std::string(text));
  if (!opened) return 0;
  const Editor& base = *opened;
  check(base.text() == text && base.document().render() == text);

  std::vector<TablePath> tables{{}};
  collect_tables(base.value(), {}, tables);
  std::vector<std::pair<TablePath, std::string>> keys;
  for (const TablePath& table : tables) {
    const Value* t = base.find_table(table);
    check(t != nullptr);
    for (const auto& e : t->entries) {
      if (keys.size() >= kMaxKeys) break;
      if (base.find_key(table, e.key)) keys.emplace_back(table, std::string(e.key));
    }
  }
  const std::uint64_t pick = fnv1a(text);
  if (!keys.empty()) {
    const auto& [table, key] = keys[pick % keys.size()];
    edit_key(base, table, key);
  }
  if (tables.size() > 1) {
    const TablePath& table = tables[1 + (pick >> 32) % (tables.size() - 1)];
    edit_table(base, table);
    edit_region(base, table);
  }
  try_edit(base, nullptr, inserted(), [](Editor& e) { return e.insert_key({}, "added", "1"); });
  return 0;
}
