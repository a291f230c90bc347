#pragma once

// Builds the value tree from the items of a document, one item at a time, and enforces the table
// rules on the way: a key is defined once, a table header defines its table once, inline tables
// and arrays are closed once written, dotted keys only extend tables that dotted keys created.
// Internal to the TOML parser.

#include <string>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/toml/document.hpp"
#include "formats/value.hpp"

namespace trovane::formats::toml::detail {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Builder {
 public:
  Builder(std::string_view src, const Document& document);
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Adds one item; the nodes and key parts it refers to must be in the document.
  bool add(const Item& item);
  // The finished tree (call once, after the last item).
  Value finish();
  const ParseError& error() const { return error_; }

 private:
  bool open_table(const Item& item, bool array);
  bool add_key_value(const Item& item);
  bool make_value(const Node& node, Value& out, unsigned depth);
  bool insert_member(Value& table, const Member& member, unsigned depth);
  Entry* find(Value& table, std::string_view key);
  Value& add_entry(Value& table, std::string_view key, Range key_range, Value value);
  std::string path_text(const Key& key, std::uint32_t count);
  std::string dotted_path_text(const Key& key, std::uint32_t count);
  bool fail(std::string message, Range at);

  std::string_view src_;
  const Document& doc_;
  Value root_;
  Value* current_ = nullptr;
  Range current_header_;  // the key of the current table's header, as written (empty: root)
  std::vector<Value*> aot_path_;  // arrays of tables the current header runs through
  // Key indexes of large tables: key to position in the table's entries.
  std::vector<std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>>> indexes_;
  std::string scratch_;
  ParseError error_;
};

}  // namespace trovane::formats::toml::detail
