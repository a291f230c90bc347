#include "formats/toml/builder.hpp"

#include <utility>

#include "commons/text.hpp"
#include "formats/toml/decode.hpp"

namespace trovane::formats::toml::detail {
namespace {

// While the tree is being built, tables and arrays record how they came to be in their (otherwise
// unused) integer field; finish() clears it. Keeping it in the tree itself avoids a side table
// keyed by addresses that move whenever a parent's entries grow.
enum Origin : std::uint64_t {
  Plain = 0,     // values and static arrays
  Implicit = 1,  // a table named only as the prefix of a longer header
  Header = 2,    // a table defined by its own header (and the root)
  Dotted = 3,    // a table created by a dotted key
  Inline = 4,    // an inline table: closed once written
  Element = 5,   // an element of an array of tables
  Aot = 6,       // an array of tables
};

// The low byte holds the origin; the bits above it the number (from 1) of the table's key index.
Origin origin(const Value& v) { return static_cast<Origin>(v.integer.magnitude & 0xFF); }
void set_origin(Value& v, Origin o) { v.integer.magnitude = (v.integer.magnitude & ~std::uint64_t{0xFF}) | o; }
std::size_t index_number(const Value& v) { return static_cast<std::size_t>(v.integer.magnitude >> 8); }
void set_index_number(Value& v, std::size_t n) {
  v.integer.magnitude = (v.integer.magnitude & 0xFF) | (static_cast<std::uint64_t>(n) << 8);
}

// Tables up to this size are searched entry by entry; larger ones get a key index, so that a
// table with tens of thousands of keys is not read in quadratic time.
constexpr std::size_t kIndexFrom = 32;

Value table_value(Origin o) {
  Value v;
  v.kind = ValueKind::Table;
  v.has_span = false;
  set_origin(v, o);
  return v;
}

void clear_origins(Value& v) {
  if (v.kind != ValueKind::Table && v.kind != ValueKind::Array) return;
  v.integer = Integer{};
  for (auto& item : v.items) clear_origins(item);
  for (auto& entry : v.entries) clear_origins(entry.value);
}

// The key alone, escaped like every echoed text: a repeated quoted key may carry control bytes.
std::string duplicate_key_message(std::string_view key) {
  return "duplicate key `" + commons::debug_escape(key) + "`";
}

// Inline tables and arrays nest through recursion; a bound keeps a hostile document from
// exhausting the stack here or in the recursive destruction of the tree.
constexpr unsigned kMaxDepth = 128;

}  // namespace

Builder::Builder(std::string_view src, const Document& document) : src_(src), doc_(document) {
  root_ = table_value(Header);
  current_ = &root_;
}

bool Builder::fail(std::string message, Range at) {
  error_ = ParseError{std::move(message), at.span()};
  return false;
}

Entry* Builder::find(Value& table, std::string_view key) {
  if (table.entries.size() < kIndexFrom) {
    for (auto& entry : table.entries) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }
  std::size_t n = index_number(table);
  if (n == 0) {
    auto& index = indexes_.emplace_back();
    index.reserve(table.entries.size() * 2);
    for (std::size_t i = 0; i < table.entries.size(); ++i) index.emplace(table.entries[i].key, i);
    n = indexes_.size();
    set_index_number(table, n);
  }
  auto& index = indexes_[n - 1];
  auto it = index.find(key);
  return it == index.end() ? nullptr : &table.entries[it->second];
}

Value& Builder::add_entry(Value& table, std::string_view key, Range key_range, Value value) {
  table.entries.push_back(Entry{std::string(key), key_range.span(), std::move(value)});
  if (std::size_t n = index_number(table); n != 0) indexes_[n - 1].emplace(table.entries.back().key, table.entries.size() - 1);
  return table.entries.back().value;
}

std::string Builder::path_text(const Key& key, std::uint32_t count) {
  std::string out;
  auto parts = doc_.parts(key);
  std::string scratch;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i > 0) out += '.';
    append_display_key(out, key_view(src_, parts[i], scratch));
  }
  return out;
}

// A dotted key's path from the root, for messages: the current header's key as written (quoted
// keys there hold no raw control characters, the parser refuses them) and the dotted parts.
std::string Builder::dotted_path_text(const Key& key, std::uint32_t count) {
  std::string out(src_.substr(current_header_.begin, current_header_.size()));
  if (!out.empty()) out += '.';
  out += path_text(key, count);
  return out;
}

bool Builder::add(const Item& item) {
  switch (item.kind) {
    case ItemKind::Trivia: return true;
    case ItemKind::Table: return open_table(item, false);
    case ItemKind::ArrayOfTables: return open_table(item, true);
    case ItemKind::KeyValue: return add_key_value(item);
  }
  return true;
}

bool Builder::open_table(const Item& item, bool array) {
  // The table of the previous header is complete: give back the room its entries grew into.
  // Configurations hold thousands of small tables, where that room outweighs the entries.
  current_->entries.shrink_to_fit();
  auto parts = doc_.parts(item.key);
  aot_path_.clear();
  Value* table = &root_;
  const std::uint32_t n = item.key.part_count;
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    std::string_view name = key_view(src_, parts[i], scratch_);
    Entry* entry = find(*table, name);
    if (entry == nullptr) {
      table = &add_entry(*table, name, parts[i].range, table_value(Implicit));
      continue;
    }
    Value& v = entry->value;
    if (v.kind == ValueKind::Table && origin(v) != Inline) {
      table = &v;
    } else if (v.kind == ValueKind::Array && origin(v) == Aot) {
      aot_path_.push_back(&v);
      table = &v.items.back();
    } else if (v.kind == ValueKind::Table) {
      return fail("cannot add a table to inline table `" + path_text(item.key, i + 1) + "`",
                  parts[i].range);
    } else {
      return fail("key `" + path_text(item.key, i + 1) + "` already holds a value that is not a table",
                  parts[i].range);
    }
  }

  const KeyPart& last = parts[n - 1];
  std::string_view name = key_view(src_, last, scratch_);
  Entry* entry = find(*table, name);
  if (!array) {
    if (entry == nullptr) {
      current_ = &add_entry(*table, name, last.range, table_value(Header));
    } else if (entry->value.kind == ValueKind::Table && origin(entry->value) == Implicit) {
      current_ = &entry->value;
      set_origin(*current_, Header);
    } else if (entry->value.kind == ValueKind::Table) {
      return fail("table `" + path_text(item.key, n) + "` is already defined", last.range);
    } else if (entry->value.kind == ValueKind::Array && origin(entry->value) == Aot) {
      return fail("`" + path_text(item.key, n) + "` is already an array of tables", last.range);
    } else {
      return fail("key `" + path_text(item.key, n) + "` already holds a value", last.range);
    }
    current_->span = item.header.span();
    current_->has_span = true;
  } else {
    Value* aot = nullptr;
    if (entry == nullptr) {
      Value v;
      v.kind = ValueKind::Array;
      v.span = item.header.span();
      set_origin(v, Aot);
      aot = &add_entry(*table, name, last.range, std::move(v));
    } else if (entry->value.kind == ValueKind::Array && origin(entry->value) == Aot) {
      aot = &entry->value;
    } else if (entry->value.kind == ValueKind::Table) {
      return fail("table `" + path_text(item.key, n) + "` is already defined, not an array of tables",
                  last.range);
    } else {
      return fail("key `" + path_text(item.key, n) + "` already holds a value that is not an array of tables",
                  last.range);
    }
    Value element = table_value(Element);
    element.span = item.header.span();
    element.has_span = true;
    aot->items.push_back(std::move(element));
    current_ = &aot->items.back();
    aot_path_.push_back(aot);
  }
  for (Value* a : aot_path_) a->span.end = item.header.end;
  current_header_ = item.key.range;
  return true;
}

bool Builder::add_key_value(const Item& item) {
  auto parts = doc_.parts(item.key);
  const Node& node = doc_.node(item.value);
  Value* table = current_;
  const std::uint32_t n = item.key.part_count;
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    std::string_view name = key_view(src_, parts[i], scratch_);
    Entry* entry = find(*table, name);
    if (entry == nullptr) {
      table = &add_entry(*table, name, parts[i].range, table_value(Dotted));
      continue;
    }
    Value& v = entry->value;
    if (v.kind == ValueKind::Table && (origin(v) == Dotted || origin(v) == Implicit)) {
      // A table so far named only by longer headers becomes the dotted keys' table; a header
      // cannot define it afterwards.
      set_origin(v, Dotted);
      table = &v;
    } else if (v.kind == ValueKind::Table && origin(v) == Inline) {
      return fail("cannot add keys to inline table `" + dotted_path_text(item.key, i + 1) + "`", parts[i].range);
    } else if (v.kind == ValueKind::Table) {
      return fail("cannot add keys to table `" + dotted_path_text(item.key, i + 1) +
                      "` with dotted keys outside its own header",
                  parts[i].range);
    } else {
      return fail("key `" + dotted_path_text(item.key, i + 1) + "` already holds a value that is not a table",
                  parts[i].range);
    }
  }
  const KeyPart& last = parts[n - 1];
  std::string_view name = key_view(src_, last, scratch_);
  if (find(*table, name) != nullptr) {
    return fail(duplicate_key_message(name), last.range);
  }
  Value value;
  if (!make_value(node, value, 1)) return false;
  add_entry(*table, key_view(src_, last, scratch_), last.range, std::move(value));
  for (Value* a : aot_path_) a->span.end = node.range.end;
  return true;
}

bool Builder::insert_member(Value& inline_table, const Member& member, unsigned depth) {
  auto parts = doc_.parts(member.key);
  Value* table = &inline_table;
  const std::uint32_t n = member.key.part_count;
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    std::string_view name = key_view(src_, parts[i], scratch_);
    Entry* entry = find(*table, name);
    if (entry == nullptr) {
      table = &add_entry(*table, name, parts[i].range, table_value(Dotted));
    } else if (entry->value.kind == ValueKind::Table && origin(entry->value) == Dotted) {
      table = &entry->value;
    } else if (entry->value.kind == ValueKind::Table) {
      return fail("cannot add keys to inline table `" + path_text(member.key, i + 1) + "`", parts[i].range);
    } else {
      return fail("key `" + path_text(member.key, i + 1) + "` already holds a value that is not a table",
                  parts[i].range);
    }
  }
  const KeyPart& last = parts[n - 1];
  std::string_view name = key_view(src_, last, scratch_);
  if (find(*table, name) != nullptr) {
    return fail(duplicate_key_message(name), last.range);
  }
  Value value;
  if (!make_value(doc_.node(member.value), value, depth + 1)) return false;
  add_entry(*table, key_view(src_, last, scratch_), last.range, std::move(value));
  return true;
}

bool Builder::make_value(const Node& node, Value& out, unsigned depth) {
  if (depth > kMaxDepth) return fail("values are nested too deeply", node.range);
  out.span = node.range.span();
  out.has_span = true;
  switch (node.kind) {
    case NodeKind::BasicString:
    case NodeKind::MultilineBasicString:
    case NodeKind::LiteralString:
    case NodeKind::MultilineLiteralString:
      out.kind = ValueKind::String;
      out.text = string_value(src_, node);
      return true;
    case NodeKind::Integer:
      out.kind = ValueKind::Integer;
      out.integer = Integer::from_i64(node.integer());
      return true;
    case NodeKind::Float:
      out.kind = ValueKind::Float;
      out.floating = node.floating();
      out.text.assign(src_.substr(node.range.begin, node.range.size()));
      return true;
    case NodeKind::Boolean:
      out.kind = ValueKind::Boolean;
      out.boolean = node.boolean();
      return true;
    case NodeKind::OffsetDateTime:
    case NodeKind::LocalDateTime:
    case NodeKind::LocalDate:
    case NodeKind::LocalTime:
      out.kind = ValueKind::Datetime;
      out.text.assign(src_.substr(node.range.begin, node.range.size()));
      out.datetime_kind = node.kind == NodeKind::OffsetDateTime  ? DatetimeKind::OffsetDateTime
                          : node.kind == NodeKind::LocalDateTime ? DatetimeKind::LocalDateTime
                          : node.kind == NodeKind::LocalDate     ? DatetimeKind::LocalDate
                                                                 : DatetimeKind::LocalTime;
      return true;
    case NodeKind::Array: {
      out.kind = ValueKind::Array;
      auto elements = doc_.elements(node);
      out.items.resize(elements.size());
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (!make_value(elements[i], out.items[i], depth + 1)) return false;
      }
      return true;
    }
    case NodeKind::InlineTable: {
      out.kind = ValueKind::Table;
      set_origin(out, Inline);
      auto members = doc_.members(node);
      out.entries.reserve(members.size());
      for (const Member& member : members) {
        if (!insert_member(out, member, depth)) return false;
      }
      return true;
    }
  }
  return true;
}

Value Builder::finish() {
  clear_origins(root_);
  indexes_.clear();
  current_ = &root_;
  current_header_ = Range{};
  aot_path_.clear();
  return std::move(root_);
}

}  // namespace trovane::formats::toml::detail
