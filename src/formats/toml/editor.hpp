#pragma once

// Format-preserving edits of a TOML document. Every edit replaces or inserts whole bytes of the
// text — an item's lines, a value's spelling — and leaves every other byte as it was; the result
// is parsed again and only kept when it is a valid document, so a failed edit changes nothing.
//
// Tables are addressed by their path from the root. A step that names an array of tables also
// names the element (`index`). Keys are looked up and removed in tables of any kind that have
// their lines in the document (headers, dotted keys); new keys go into the root or a table with
// a header of its own, new tables are placed after the last section of their parent. Inline
// tables are read like any table but are not edited inside.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/toml/document.hpp"
#include "formats/value.hpp"

namespace trovane::formats::toml {

struct PathStep {
  PathStep(std::string key) : key(std::move(key)) {}  // NOLINT: a key alone reads as a step
  PathStep(const char* key) : key(key) {}             // NOLINT
  PathStep(std::string key, std::size_t index) : key(std::move(key)), index(index) {}

  std::string key;
  std::optional<std::size_t> index;  // the element, when `key` names an array of tables
};
using TablePath = std::vector<PathStep>;

struct EditError {
  std::string message;
  friend bool operator==(const EditError&, const EditError&) = default;
};

// Where a key/value line stands in the text.
struct KeyLocation {
  std::size_t item = 0;  // index of its item in the document
  Span leading;          // the comment lines directly above it and its indentation
  Span preceding;        // every blank and comment line back to the previous key or header, and
                         // the indentation: the text that travels with the key when it moves
  Span line;             // the whole line, indentation and line break included
  Span key;              // the key as written on the line (all dotted parts)
  Span value;            // the value as written
  Span trailing;         // what follows the value on its line, before the line break
};

struct TableRegion;

class Editor {
 public:
  static std::expected<Editor, ParseError> open(std::string text);

  const Document& document() const { return document_; }
  // The document's values, with spans into the current text.
  const Value& value() const { return value_; }
  std::string_view text() const { return document_.text(); }

  // The table at `path`, or nothing.
  const Value* find_table(const TablePath& path) const;
  // The line of `key` (one key of the table, not dotted) when it is defined by a key/value line.
  std::optional<KeyLocation> find_key(const TablePath& table, std::string_view key) const;

  // Removes the key's line together with the comment lines directly above it.
  std::expected<void, EditError> remove_key(const TablePath& table, std::string_view key);
  // Replaces the value's spelling; `value_toml` is a TOML value as it should be written.
  std::expected<void, EditError> set_value(const TablePath& table, std::string_view key, std::string_view value_toml);
  // Removes the key's line together with its whole preceding text (see `KeyLocation`).
  std::expected<void, EditError> remove_key_lines(const TablePath& table, std::string_view key);
  // Adds `key = value` after the last key/value line of the table's own section, indented like
  // it. `key` is one key, written bare when it can be and quoted otherwise. `leading` (whole
  // lines) goes directly above the new line.
  std::expected<void, EditError> insert_key(const TablePath& table, std::string_view key, std::string_view value_toml,
                                            std::string_view leading = {});
  // Gives the key a new name, written bare when it can be and quoted otherwise; the value and the
  // text around the key stay.
  std::expected<void, EditError> rename_key(const TablePath& table, std::string_view key, std::string_view new_key);
  // Puts `lines` (whole lines) at the start of the key's preceding text.
  std::expected<void, EditError> insert_before_key(const TablePath& table, std::string_view key,
                                                   std::string_view lines);
  // Puts `lines` (whole lines) directly above the header line of the table at `path`.
  std::expected<void, EditError> insert_before_header(const TablePath& path, std::string_view lines);
  // Adds an empty standard table at `path` after the sections of its closest parent that has a
  // header (at the end of the text otherwise); missing parents come into being with the header.
  std::expected<void, EditError> insert_table(const TablePath& path);
  // Removes a table that has a header of its own: its section, the sections of its sub-tables and
  // the comment lines directly above its header.
  std::expected<void, EditError> remove_table(const TablePath& path);

  // The region of a table that has a header of its own — its header line, its section and the
  // sections of its sub-tables — as a document of its own, so that many tables can each take many
  // edits while every re-parse reads one region instead of the whole document. An edit of the
  // region's table makes the same bytes as it would in the whole document.
  std::expected<TableRegion, EditError> open_region(const TablePath& path) const;
  // Puts edited regions back in place, parsing the whole document once. The regions were opened
  // from this document as it is now, do not overlap and are given in document order.
  std::expected<void, EditError> replace_regions(std::span<const TableRegion> regions);

 private:
  Editor(Document document, Value value) : document_(std::move(document)), value_(std::move(value)) {}
  std::expected<void, EditError> replace(std::size_t begin, std::size_t end, std::string_view with);
  std::expected<void, EditError> reparse(std::string text);
  std::optional<std::size_t> header_item(const Value& table) const;
  std::size_t section_end(std::size_t header) const;
  std::size_t region_end(std::size_t header) const;
  std::size_t attached_comments_begin(std::size_t item) const;
  std::expected<KeyLocation, EditError> locate(const TablePath& table, std::string_view key) const;
  std::string_view line_break() const;

  Document document_;
  Value value_;
};

struct TableRegion {
  Editor editor;   // the region as a document of its own
  TablePath path;  // the table's path in `editor`
  // Where the region stands in the whole document, and what `editor` holds around the region's
  // own bytes: a line break of the whole document's kind, and a stand-in for the header that
  // follows the region there (nothing when the document ends with the region).
  Span span;
  std::string before;
  std::string after;
};

}  // namespace trovane::formats::toml
