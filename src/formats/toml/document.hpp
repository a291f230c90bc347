#pragma once

// The lossless TOML syntax tree. A document is the sequence of its items in source order — one
// item per line of trivia (blank or comment), key/value line, table header or array-of-tables
// header — and the items together cover every byte of the text, so rendering them back gives the
// text unchanged. Items, keys and values point into the document's own text by byte ranges rather
// than holding copies: a configuration of a few megabytes parses into a tree a fraction of its
// size, and an editor removes or inserts whole items while every untouched byte stays as it was.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/text_position.hpp"
#include "formats/value.hpp"

namespace trovane::formats::toml {

// A byte range [begin, end) of the document text. 32-bit offsets keep the tree small; the parser
// refuses texts that do not fit.
struct Range {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  Span span() const { return Span{begin, end}; }
  std::uint32_t size() const { return end - begin; }
  friend bool operator==(const Range&, const Range&) = default;
};

enum class KeyStyle : std::uint8_t { Bare, Basic, Literal };

// One part of a dotted key, as written (quotes included).
struct KeyPart {
  Range range;
  KeyStyle style = KeyStyle::Bare;
  bool escaped = false;  // a basic-string part holding escapes, whose text must be decoded
};

// A dotted key: its parts are parts(first_part .. first_part + part_count) of the document.
struct Key {
  std::uint32_t first_part = 0;
  std::uint32_t part_count = 0;
  Range range;  // from the first byte of the first part to the last byte of the last
};

enum class NodeKind : std::uint8_t {
  BasicString,
  MultilineBasicString,
  LiteralString,
  MultilineLiteralString,
  Integer,
  Float,
  Boolean,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
  Array,
  InlineTable,
};

// A value as written. Scalars are checked and converted while parsing (numbers carry their value);
// arrays and inline tables refer to their elements or members by index.
struct Node {
  NodeKind kind = NodeKind::Boolean;
  bool escaped = false;  // strings: a backslash occurs inside, the text needs decoding
  Range range;           // the value's bytes, delimiters included
  std::uint64_t payload = 0;

  std::int64_t integer() const { return static_cast<std::int64_t>(payload); }
  double floating() const;
  bool boolean() const { return payload != 0; }
  // Array: elements first .. first + count of the document's nodes; inline table: its members.
  std::uint32_t first() const { return static_cast<std::uint32_t>(payload); }
  std::uint32_t count() const { return static_cast<std::uint32_t>(payload >> 32); }
  bool is_string() const { return kind <= NodeKind::MultilineLiteralString; }
};

// One key = value of an inline table.
struct Member {
  Key key;
  std::uint32_t value = 0;  // index of the value's node
};

enum class ItemKind : std::uint8_t { Trivia, KeyValue, Table, ArrayOfTables };

struct Item {
  ItemKind kind = ItemKind::Trivia;
  Range range;    // every byte of the item: indentation through the line ending (if any)
  Range header;   // Table and ArrayOfTables: the header from its first `[` to its last `]`
  Range comment;  // a comment on the item's line, from `#` to the end of the line (empty if none)
  Key key;        // KeyValue, Table, ArrayOfTables
  std::uint32_t value = 0;  // KeyValue: index of the value's node
};

// A parse failure: what is wrong and where (a byte span of the text; empty at the end of text).
struct ParseError {
  std::string message;
  Span span;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

class Document {
 public:
  std::string_view text() const { return text_; }
  const std::vector<Item>& items() const { return items_; }
  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  std::span<const Node> elements(const Node& array) const;
  std::span<const Member> members(const Node& inline_table) const;
  std::span<const KeyPart> parts(const Key& key) const;
  std::string_view bytes(Range range) const { return text().substr(range.begin, range.size()); }

  // The key part's text, quotes removed and escapes decoded.
  std::string key_text(const KeyPart& part) const;
  // A string node's text, delimiters removed, escapes and line-ending backslashes processed.
  std::string string_text(const Node& string) const;

  // The items' bytes, in order.
  std::string render() const;
  TextPosition position(std::size_t offset) const { return text_position(text_, offset); }

 private:
  friend class Parser;
  friend std::expected<Document, ParseError> parse(std::string text);
  std::string text_;
  std::vector<Item> items_;
  std::vector<Node> nodes_;
  std::vector<KeyPart> key_parts_;
  std::vector<Member> members_;
};

// Parses and checks a whole document (syntax, and the table rules: no key or table defined
// twice, no inline table or array extended). The document keeps the text.
std::expected<Document, ParseError> parse(std::string text);

// The document's tables and values as a format-neutral tree: entries in document order, a
// standard table's span is its header, an inline table's or array's span its brackets; tables
// that exist only through dotted keys or longer headers have no span. Date-times keep their
// spelling. `document` must have come from `parse`.
Value to_value(const Document& document);

// Parse and conversion in one pass, without keeping the syntax tree: the path for reading a
// configuration, where only the values are needed.
std::expected<Value, ParseError> parse_value(std::string_view text);

}  // namespace trovane::formats::toml
