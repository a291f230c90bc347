/*
 * Edits a TOML text by splicing bytes. Each operation finds what to touch through the parsed
 * document and its value tree, builds a new text from the untouched prefix, the replacement and
 * the suffix, and reparses it whole. An edit that would make the TOML invalid is refused and
 * leaves the editor as it was. Lookups go from a table path through the value tree, then from a
 * value's span back to its item by binary search over item ranges. Comment lines directly above a
 * key or header move with it. open_region cuts a table's section out as a separate editor, and
 * replace_regions splices edited sections back with one reparse.
 */
#include "formats/toml/editor.hpp"

#include <algorithm>
#include <utility>

#include "formats/toml/decode.hpp"

namespace trovane::formats::toml {
namespace {

// Marks the root section, which has no header item and starts at item 0.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool is_header(const Item& item) { return item.kind == ItemKind::Table || item.kind == ItemKind::ArrayOfTables; }

bool is_comment_line(const Item& item) { return item.kind == ItemKind::Trivia && item.comment.size() > 0; }

// Joins the steps with dots and quotes keys that cannot be bare; step indexes are not shown.
std::string path_text(const TablePath& path) {
  std::string out;
  for (const auto& step : path) {
    if (!out.empty()) out += '.';
    detail::append_display_key(out, step.key);
  }
  return out;
}

std::string path_display(const TablePath& path) { return path.empty() ? std::string("the root table") : "`" + path_text(path) + "`"; }

}  // namespace

// Parses and converts once; from then on every edit replaces both the document and the value
// through reparse.
std::expected<Editor, ParseError> Editor::open(std::string text) {
  auto doc = parse(std::move(text));
  if (!doc) return std::unexpected(doc.error());
  Value value = to_value(*doc);
  return Editor(std::move(*doc), std::move(value));
}

// Takes one step per path element. An array step needs an in-range index and selects that element,
// and a non-array step given an index fails. Every step must land on a table, so a path ending at
// a scalar, or at an array element that is not a table, yields null.
const Value* Editor::find_table(const TablePath& path) const {
  const Value* table = &value_;
  for (const auto& step : path) {
    const Value* next = table->find(step.key);
    if (next == nullptr) return nullptr;
    if (next->kind == ValueKind::Array) {
      if (!step.index || *step.index >= next->items.size()) return nullptr;
      next = &next->items[*step.index];
    } else if (step.index) {
      return nullptr;
    }
    if (next->kind != ValueKind::Table) return nullptr;
    table = next;
  }
  return table;
}

// A table without a span, made only by dotted keys or longer headers, has no header. upper_bound
// finds the first item that ends after the span's start, which is the item holding that byte
// because the items cover the text in order; it counts only if it is a header that starts exactly
// there.
std::optional<std::size_t> Editor::header_item(const Value& table) const {
  if (!table.has_span) return std::nullopt;
  const auto& items = document_.items();
  auto it = std::upper_bound(items.begin(), items.end(), table.span.begin,
                             [](std::size_t offset, const Item& item) { return offset < item.range.end; });
  if (it == items.end() || !is_header(*it) || it->header.begin != table.span.begin) return std::nullopt;
  return static_cast<std::size_t>(it - items.begin());
}

// The first header after `header` (kNone: the root's section), or the number of items.
std::size_t Editor::section_end(std::size_t header) const {
  const auto& items = document_.items();
  // The root section starts at item 0 and a header's section starts right after the header; the
  // section stops at the next header of any kind, sub-tables included.
  for (std::size_t i = header == kNone ? 0 : header + 1; i < items.size(); ++i) {
    if (is_header(items[i])) return i;
  }
  return items.size();
}

// The first header after `header` that does not open one of its sub-tables.
std::size_t Editor::region_end(std::size_t header) const {
  const auto& items = document_.items();
  // Compares decoded key texts, so `a."b"` and `a.b` are the same path.
  auto path_of = [&](const Item& item) {
    std::vector<std::string> path;
    for (const auto& part : document_.parts(item.key)) path.push_back(document_.key_text(part));
    return path;
  };
  const auto own = path_of(items[header]);
  for (std::size_t i = header + 1; i < items.size(); ++i) {
    if (!is_header(items[i])) continue;
    auto path = path_of(items[i]);
    // Only a strictly longer path that starts with this one continues the region: for [a], the
    // headers [a.b] and [a.b.c] continue it, while another [a], [ab] or [b] ends it.
    bool below = path.size() > own.size() && std::equal(own.begin(), own.end(), path.begin());
    if (!below) return i;
  }
  return items.size();
}

// Comment lines directly above an item (no blank line between) belong to it.
std::size_t Editor::attached_comments_begin(std::size_t item) const {
  // Walks up while the previous item is trivia with a comment; a blank line has an empty comment
  // range, so it stops the walk, as a key line or header does.
  const auto& items = document_.items();
  while (item > 0 && is_comment_line(items[item - 1])) --item;
  return item;
}

// Follows the first line break in the text: CRLF if the first LF comes after a CR, otherwise LF,
// which is also used for a text without any line break.
std::string_view Editor::line_break() const {
  auto text = document_.text();
  auto lf = text.find('\n');
  return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

std::optional<KeyLocation> Editor::find_key(const TablePath& table_path, std::string_view key) const {
  const Value* table = find_table(table_path);
  if (table == nullptr) return std::nullopt;
  const Entry* entry = nullptr;
  for (const auto& e : table->entries) {
    if (e.key == key) entry = &e;
  }
  if (entry == nullptr) return std::nullopt;
  const auto& items = document_.items();
  auto it = std::upper_bound(items.begin(), items.end(), entry->key_span.begin,
                             [](std::size_t offset, const Item& item) { return offset < item.range.end; });
  // The entry's key must sit on a key/value line, and it must be that line's last key part. For
  // `a.b = 1`, key b of table a is accepted, but key a of the root is not.
  if (it == items.end() || it->kind != ItemKind::KeyValue) return std::nullopt;
  auto parts = document_.parts(it->key);
  // Only a line whose last key part is this key holds the key's whole value.
  if (parts.back().range.begin != entry->key_span.begin) return std::nullopt;
  KeyLocation loc;
  loc.item = static_cast<std::size_t>(it - items.begin());
  // leading starts at the attached comments; preceding goes further up through blank lines as
  // well, back to the previous item that is not trivia.
  std::size_t first = attached_comments_begin(loc.item);
  loc.leading = Span{items[first].range.begin, it->key.range.begin};
  std::size_t before = loc.item;
  while (before > 0 && items[before - 1].kind == ItemKind::Trivia) --before;
  loc.preceding = Span{items[before].range.begin, it->key.range.begin};
  loc.line = it->range.span();
  loc.key = it->key.range.span();
  loc.value = document_.node(it->value).range.span();
  std::string_view line = document_.bytes(it->range);
  // trailing runs from the end of the value to the line ending, LF or CRLF, without including it,
  // so it holds any spaces and the comment.
  std::size_t end = it->range.end;
  if (line.ends_with("\r\n")) {
    end -= 2;
  } else if (line.ends_with('\n')) {
    end -= 1;
  }
  loc.trailing = Span{loc.value.end, end};
  return loc;
}

// Builds the whole new text and reparses it; reparse assigns document_ and value_ only after the
// parse succeeds, so a rejected edit changes nothing.
std::expected<void, EditError> Editor::replace(std::size_t begin, std::size_t end, std::string_view with) {
  auto text = document_.text();
  std::string next;
  next.reserve(text.size() - (end - begin) + with.size());
  next.append(text.substr(0, begin)).append(with).append(text.substr(end));
  return reparse(std::move(next));
}

std::expected<void, EditError> Editor::reparse(std::string text) {
  auto doc = parse(std::move(text));
  if (!doc) return std::unexpected(EditError{"the edit would make the document invalid: " + doc.error().message});
  value_ = to_value(*doc);
  document_ = std::move(*doc);
  return {};
}

std::expected<void, EditError> Editor::remove_key(const TablePath& table, std::string_view key) {
  auto loc = find_key(table, key);
  if (!loc) {
    std::string name;
    detail::append_display_key(name, key);
    return std::unexpected(EditError{"no key `" + name + "` on a line of its own in " + path_display(table)});
  }
  // Removes the key's line and its attached comments but keeps the blank lines above them.
  return replace(loc->leading.begin, loc->line.end, "");
}

std::expected<KeyLocation, EditError> Editor::locate(const TablePath& table, std::string_view key) const {
  auto loc = find_key(table, key);
  if (!loc) {
    std::string name;
    detail::append_display_key(name, key);
    return std::unexpected(EditError{"no key `" + name + "` on a line of its own in " + path_display(table)});
  }
  return *loc;
}

std::expected<void, EditError> Editor::remove_key_lines(const TablePath& table, std::string_view key) {
  auto loc = locate(table, key);
  if (!loc) return std::unexpected(loc.error());
  // Unlike remove_key, this also removes the blank lines above, starting from preceding.
  return replace(loc->preceding.begin, loc->line.end, "");
}

std::expected<void, EditError> Editor::rename_key(const TablePath& table, std::string_view key,
                                                  std::string_view new_key) {
  auto loc = locate(table, key);
  if (!loc) return std::unexpected(loc.error());
  const Item& item = document_.items()[loc->item];
  // Only the last key part is rewritten, so renaming b in `a.b = 1` keeps the `a.` prefix; the new
  // name is quoted when it cannot be bare.
  const Range last = document_.parts(item.key).back().range;
  std::string name;
  detail::append_display_key(name, new_key);
  return replace(last.begin, last.end, name);
}

std::expected<void, EditError> Editor::insert_before_key(const TablePath& table, std::string_view key,
                                                         std::string_view lines) {
  auto loc = locate(table, key);
  if (!loc) return std::unexpected(loc.error());
  // Inserts the lines as given at the start of preceding, so they go above the key's blank lines
  // and comments; their line breaks must be part of lines.
  return replace(loc->preceding.begin, loc->preceding.begin, lines);
}

std::expected<void, EditError> Editor::insert_before_header(const TablePath& path, std::string_view lines) {
  // The root has no header, so an empty path is reported as no table.
  const Value* table = path.empty() ? nullptr : find_table(path);
  if (table == nullptr) return std::unexpected(EditError{"no table " + path_display(path)});
  auto h = header_item(*table);
  if (!h) return std::unexpected(EditError{"table " + path_display(path) + " has no header of its own"});
  std::size_t at = document_.items()[*h].range.begin;
  return replace(at, at, lines);
}

std::expected<void, EditError> Editor::set_value(const TablePath& table, std::string_view key,
                                                 std::string_view value_toml) {
  auto loc = find_key(table, key);
  if (!loc) {
    std::string name;
    detail::append_display_key(name, key);
    return std::unexpected(EditError{"no key `" + name + "` on a line of its own in " + path_display(table)});
  }
  // Only the value's bytes change; the key, the spacing and the trailing comment stay as written.
  return replace(loc->value.begin, loc->value.end, value_toml);
}

std::expected<void, EditError> Editor::insert_key(const TablePath& table_path, std::string_view key,
                                                  std::string_view value_toml, std::string_view leading) {
  const Value* table = find_table(table_path);
  if (table == nullptr) return std::unexpected(EditError{"no table " + path_display(table_path)});
  // Keys go into the table's own section, so every table other than the root needs a header.
  std::size_t header = kNone;
  if (!table_path.empty()) {
    auto h = header_item(*table);
    if (!h) {
      return std::unexpected(
          EditError{"table " + path_display(table_path) + " has no header of its own to add keys under"});
    }
    header = *h;
  }
  const auto& items = document_.items();
  const auto text = document_.text();
  const auto lb = line_break();
  std::size_t begin = header == kNone ? 0 : header + 1;
  std::size_t end = section_end(header);
  std::size_t last = kNone;
  // Finds the last key line of the section, even when trivia or comments follow it.
  for (std::size_t i = begin; i < end; ++i) {
    if (items[i].kind == ItemKind::KeyValue) last = i;
  }

  std::string line;
  std::size_t at = 0;
  std::string after;
  // The new line goes after the last key line, or after the header when the section has no keys. A
  // line break is added first if the anchor line lacks one. Indentation is copied only from a key
  // line, so `  port = 1` gives the new line two spaces.
  if (last != kNone || header != kNone) {
    const Item& anchor = items[last != kNone ? last : header];
    at = anchor.range.end;
    if (!document_.bytes(anchor.range).ends_with('\n')) line += lb;
    if (last != kNone) {
      std::string_view bytes = document_.bytes(anchor.range);
      line.append(bytes.substr(0, bytes.find_first_not_of(" \t")));
    }
  } else if (end < items.size()) {
    // A root without keys: the new key goes above the first header and the comments on it.
    at = items[attached_comments_begin(end)].range.begin;
    // This extra line break leaves a blank line between the new key and the comments of the header
    // below.
    after = std::string(lb);
  } else {
    // With no keys and no headers at all, the line is appended at the end of the text, after a
    // line break if the text does not end with one.
    at = text.size();
    if (!text.empty() && !text.ends_with('\n')) line += lb;
  }
  if (!leading.empty()) {
    // Above the indentation copied from the previous line, which belongs to the key's own line.
    std::size_t indent = line.find_first_not_of("\r\n");
    line.insert(indent == std::string::npos ? line.size() : indent, leading);
  }
  detail::append_display_key(line, key);
  // The value is inserted as TOML text exactly as given; the reparse in replace refuses it if it
  // is not valid.
  line.append(" = ").append(value_toml).append(lb).append(after);
  return replace(at, at, line);
}

std::expected<void, EditError> Editor::insert_table(const TablePath& path) {
  if (path.empty()) return std::unexpected(EditError{"the root table always exists"});
  if (find_table(path) != nullptr) return std::unexpected(EditError{"table " + path_display(path) + " already exists"});
  // Missing parents come into being with the header; a step through an array of tables must say
  // which element it means.
  const Value* table = &value_;
  // Checks each proper prefix of the path. A step that names an array without an index is refused,
  // and the walk ends at the first parent that is missing, since the new header creates it.
  for (std::size_t i = 0; i + 1 < path.size() && table != nullptr; ++i) {
    const Value* next = table->find(path[i].key);
    if (next != nullptr && next->kind == ValueKind::Array && !path[i].index) {
      return std::unexpected(EditError{"`" + path_text(TablePath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1)) +
                                       "` is an array: name the element to add a table to"});
    }
    table = find_table(TablePath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1));
  }
  // After the sections of the closest enclosing table that has a header: inside the right element
  // when the path runs through an array of tables.
  const auto& items = document_.items();
  const auto text = document_.text();
  std::size_t at = text.size();
  // Works outward from the closest ancestor and stops at the first one with a header of its own.
  // Without one, or when its region runs to the end of the text, the table is appended at the end.
  for (std::size_t depth = path.size() - 1; depth > 0; --depth) {
    const Value* ancestor = find_table(TablePath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth)));
    if (ancestor == nullptr) continue;
    if (auto h = header_item(*ancestor)) {
      std::size_t next = region_end(*h);
      if (next < items.size()) at = items[attached_comments_begin(next)].range.begin;
      break;
    }
  }
  const auto lb = line_break();
  std::string header;
  // Finishes an unterminated last line first.
  if (at > 0 && text[at - 1] != '\n') header += lb;
  // A blank line before the new header unless one is there already.
  bool blank_before = at == 0 || (at >= 2 && text[at - 2] == '\n') || (at >= 3 && text.substr(at - 3, 3) == "\n\r\n");
  if (!blank_before) header += lb;
  header.append("[").append(path_text(path)).append("]").append(lb);
  // When the header goes into the middle of the text, a blank line separates it from what follows.
  if (at < text.size()) header += lb;
  return replace(at, at, header);
}

std::expected<void, EditError> Editor::remove_table(const TablePath& path) {
  const Value* table = path.empty() ? nullptr : find_table(path);
  if (table == nullptr) return std::unexpected(EditError{"no table " + path_display(path)});
  auto h = header_item(*table);
  if (!h) return std::unexpected(EditError{"table " + path_display(path) + " has no header of its own"});
  const auto& items = document_.items();
  // Removes the header with its attached comments and its whole region, sub-tables included, up to
  // the comments of the next header that is not a sub-table.
  std::size_t begin = items[attached_comments_begin(*h)].range.begin;
  std::size_t next = region_end(*h);
  std::size_t end = next < items.size() ? items[attached_comments_begin(next)].range.begin : document_.text().size();
  return replace(begin, end, "");
}

std::expected<TableRegion, EditError> Editor::open_region(const TablePath& path) const {
  const Value* table = path.empty() ? nullptr : find_table(path);
  if (table == nullptr) return std::unexpected(EditError{"no table " + path_display(path)});
  auto h = header_item(*table);
  if (!h) return std::unexpected(EditError{"table " + path_display(path) + " has no header of its own"});
  const auto& items = document_.items();
  const auto text = document_.text();
  // The region ends where a new table would be placed after it: before the comments on the next
  // header that is not one of its sub-tables.
  const std::size_t next = region_end(*h);
  const std::size_t begin = items[*h].range.begin;
  const std::size_t end = next < items.size() ? items[attached_comments_begin(next)].range.begin : text.size();
  // The editor stays empty until the cut text parses.
  TableRegion region{.editor = Editor(Document{}, Value{}), .path = {}, .span = Span{begin, end},
                     .before = std::string(line_break()), .after = {}};
  // The first line break sets the kind of those an edit writes, and a header after the region
  // decides the spacing of a table placed at its end: both are kept. Everything in the region
  // lies below the table's first key, so a root table of another name cannot clash with it.
  if (next < items.size()) region.after = (path.front().key == "_" ? "[__]" : "[_]") + region.before;
  // The sub-editor's text is before, then the section, then after, so its first line break and
  // therefore its line_break() match the outer document.
  std::string local = region.before;
  local.append(text.substr(begin, end - begin)).append(region.after);
  auto opened = Editor::open(std::move(local));
  if (!opened) {
    return std::unexpected(
        EditError{"the region of table " + path_display(path) + " cannot be read on its own: " + opened.error().message});
  }
  region.editor = std::move(*opened);
  // Alone, the header's own key is the only element of its array of tables; the steps above it
  // are plain tables.
  for (std::size_t i = 0; i < path.size(); ++i) {
    const bool element = i + 1 == path.size() && items[*h].kind == ItemKind::ArrayOfTables;
    region.path.push_back(element ? PathStep(path[i].key, 0) : PathStep(path[i].key));
  }
  return region;
}

std::expected<void, EditError> Editor::replace_regions(std::span<const TableRegion> regions) {
  const auto text = document_.text();
  std::string next;
  next.reserve(text.size());
  std::size_t at = 0;
  for (const auto& region : regions) {
    // Regions must be sorted, must not overlap and must lie within the text; at marks the end of
    // the last region spliced.
    if (region.span.begin < at || region.span.begin > region.span.end || region.span.end > text.size()) {
      return std::unexpected(EditError{"regions must be given in document order and must not overlap"});
    }
    const auto local = region.editor.text();
    // The sub-editor's text must still start with before and end with after, otherwise an edit
    // reached into the added line break or header.
    if (local.size() < region.before.size() + region.after.size() || !local.starts_with(region.before) ||
        !local.ends_with(region.after)) {
      return std::unexpected(EditError{"an edit of a region reached beyond it"});
    }
    next.append(text.substr(at, region.span.begin - at));
    // Only the part between before and after goes back in. Everything outside the regions is
    // copied unchanged, and the whole text is reparsed once.
    next.append(local.substr(region.before.size(), local.size() - region.before.size() - region.after.size()));
    at = region.span.end;
  }
  next.append(text.substr(at));
  return reparse(std::move(next));
}

}  // namespace trovane::formats::toml
