/*
 * Tests for the TOML Editor, which opens a text and applies edits named by a table path and a key.
 * After each edit, `text()` and `value()` agree. On every valid document in the conformance suite,
 * each edit must change a single run of bytes and yield the intended values. Other tests pin exact
 * output bytes so that indentation, line breaks and comments around an edit are kept. A refused
 * edit must return a message and leave the text as it was. A table opened as a region, edited
 * alone and put back with `replace_regions` must give the same bytes as the same edits on the
 * whole document.
 */
#include "formats/toml/editor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/toml/conformance_suite.hpp"
#include "support/value_tree.hpp"

namespace trovane::formats::toml {
namespace {

namespace fs = std::filesystem;

using testing::tree::same_values;

// Returns a copy of the table without any entries under `key`. A tree after an insert can then be
// compared against the tree from before it.
Value without(const Value& table, std::string_view key) {
  Value copy = table;
  std::erase_if(copy.entries, [&](const Entry& e) { return e.key == key; });
  return copy;
}

// Empty when `after` is `before` with one run of bytes inserted (or removed, when shorter).
std::string one_splice(std::string_view before, std::string_view after) {
  // Compares the longest common prefix, then checks that the rest of the shorter text equals the
  // tail of the longer. For "ac" and "abc", the prefix is 1, the rest is "c", and the tail of
  // "abc" is "c", so the result is empty.
  std::string_view longer = after.size() >= before.size() ? after : before;
  std::string_view shorter = after.size() >= before.size() ? before : after;
  std::size_t prefix = 0;
  while (prefix < shorter.size() && shorter[prefix] == longer[prefix]) ++prefix;
  std::size_t rest = shorter.size() - prefix;
  // Returns a message rather than a bool, so a failing EXPECT_EQ shows why.
  if (longer.substr(longer.size() - rest) != shorter.substr(prefix)) return "bytes outside the edit changed";
  return "";
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps CRLF and other bytes exactly as stored in the file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every valid document of the conformance suite survives edits at the root, in a table and as a
// new table: only the edited bytes change and the values are the intended ones.
TEST(TomlEditor, EditsEveryConformanceDocumentTouchingOnlyTheEditedBytes) {
  const fs::path dir = conformance_suite_dir();
  // The list file names the suite's documents. Only entries under valid/ that end in .toml are
  // edited.
  std::ifstream list(dir / "files-toml-1.0.0");
  std::string line;
  std::size_t documents = 0;
  while (std::getline(list, line)) {
    if (!line.starts_with("valid/") || !line.ends_with(".toml")) continue;
    SCOPED_TRACE(line);
    ++documents;
    const std::string text = read_file(dir / line);
    auto editor = Editor::open(text);
    ASSERT_TRUE(editor) << editor.error().message;
    const Value original = editor->value();

    // A key at the root.
    ASSERT_TRUE(editor->insert_key({}, "trovane_added", "42"));
    EXPECT_EQ(one_splice(text, editor->text()), "");
    ASSERT_NE(editor->value().find("trovane_added"), nullptr);
    EXPECT_EQ(editor->value().find("trovane_added")->integer, Integer::from_i64(42));
    // Apart from the added key, the value tree must equal the one from before the edit.
    EXPECT_TRUE(same_values(without(editor->value(), "trovane_added"), original));

    // Removing it again gives back the values.
    std::string before(editor->text());
    ASSERT_TRUE(editor->remove_key({}, "trovane_added"));
    EXPECT_EQ(one_splice(before, editor->text()), "");
    EXPECT_TRUE(same_values(editor->value(), original));

    // A new table with a key in it, and removed again.
    before = editor->text();
    // A table name with a space must come out quoted in the header. The key with a quote mark and
    // the literal value 'v', which decodes to "v", check quoting on the way in and decoding on the
    // way out.
    ASSERT_TRUE(editor->insert_table({{"trovane table"}}));
    EXPECT_EQ(one_splice(before, editor->text()), "");
    before = editor->text();
    ASSERT_TRUE(editor->insert_key({{"trovane table"}}, "k\"ey", "'v'"));
    EXPECT_EQ(one_splice(before, editor->text()), "");
    const Value* added = editor->value().find("trovane table");
    ASSERT_NE(added, nullptr);
    ASSERT_NE(added->find("k\"ey"), nullptr);
    EXPECT_EQ(added->find("k\"ey")->text, "v");
    EXPECT_TRUE(same_values(without(editor->value(), "trovane table"), original));
    before = editor->text();
    ASSERT_TRUE(editor->remove_table({{"trovane table"}}));
    EXPECT_EQ(one_splice(before, editor->text()), "");
    EXPECT_TRUE(same_values(editor->value(), original));

    // A key in the first table that has a header of its own.
    for (const auto& entry : original.entries) {
      // Only tables with a span are tried, since a table made implicitly or by dotted keys has
      // none.
      if (entry.value.kind != ValueKind::Table || !entry.value.has_span) continue;
      // Each of these edits starts from a fresh editor on the original text, so the results of the
      // earlier edits do not carry over.
      auto again = Editor::open(text);
      ASSERT_TRUE(again);
      if (!again->insert_key({{entry.key}}, "trovane_added", "true")) continue;  // an inline table
      EXPECT_EQ(one_splice(text, again->text()), "");
      const Value* table = again->value().find(entry.key);
      ASSERT_NE(table, nullptr);
      ASSERT_NE(table->find("trovane_added"), nullptr);
      EXPECT_TRUE(same_values(without(*table, "trovane_added"), entry.value));
      break;
    }

    // The first root key that stands on a line of its own, renamed: only the key's bytes change.
    for (const auto& entry : original.entries) {
      auto again = Editor::open(text);
      ASSERT_TRUE(again);
      // `find_key` only finds keys that stand on a line of their own. A document that already
      // holds the new name is skipped, because the rename would clash.
      auto loc = again->find_key({}, entry.key);
      if (!loc || original.find("trovane_renamed") != nullptr) continue;
      ASSERT_TRUE(again->rename_key({}, entry.key, "trovane_renamed"));
      // A rename must replace exactly the key's bytes. Everything before and after, spacing and
      // value included, stays byte for byte.
      EXPECT_EQ(again->text(), text.substr(0, loc->key.begin) + "trovane_renamed" + text.substr(loc->key.end));
      const Value* renamed = again->value().find("trovane_renamed");
      ASSERT_NE(renamed, nullptr);
      EXPECT_TRUE(same_values(*renamed, entry.value));
      EXPECT_TRUE(same_values(without(again->value(), "trovane_renamed"), without(original, entry.key)));
      break;
    }

    // The first root key that stands on a line of its own, removed.
    for (const auto& entry : original.entries) {
      auto again = Editor::open(text);
      ASSERT_TRUE(again);
      if (!again->find_key({}, entry.key)) continue;
      ASSERT_TRUE(again->remove_key({}, entry.key));
      EXPECT_EQ(one_splice(text, again->text()), "");
      EXPECT_TRUE(same_values(again->value(), without(original, entry.key)));
      break;
    }
  }
  // The count guards against the suite directory or list being missing, in which case the loop
  // would pass without checking anything.
  EXPECT_GT(documents, 100u);
}

TEST(TomlEditor, KeepsLayoutAroundEdits) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::function<std::expected<void, EditError>(Editor&)> edit;
    std::string_view output;
  };
  // An insert copies the indentation and line break of the last key in the table. A root insert
  // goes above the first header and its comments, with a blank line after it. A text without a
  // final line break gets one. `remove_key` takes the comment lines directly above the key, while
  // `remove_key_lines` also takes the blank lines back to the previous key. A step like {"peer",
  // 0} names one element of an array of tables.
  const Case cases[] = {
      {"insert after the last key, with its indentation and CRLF",
       "# settings\r\n[server]\r\n  host = 'a' # main\r\n  port = 1\r\n\r\n[other]\r\n",
       [](Editor& e) { return e.insert_key({{"server"}}, "tls", "false"); },
       "# settings\r\n[server]\r\n  host = 'a' # main\r\n  port = 1\r\n  tls = false\r\n\r\n[other]\r\n"},
      {"insert into a table that has no keys yet", "[a]\n[b]\nx = 1\n",
       [](Editor& e) { return e.insert_key({{"a"}}, "y", "2"); }, "[a]\ny = 2\n[b]\nx = 1\n"},
      {"insert into the root above the first header and its comments", "# about b\n[b]\nx = 1\n",
       [](Editor& e) { return e.insert_key({}, "version", "1"); }, "version = 1\n\n# about b\n[b]\nx = 1\n"},
      {"insert into a text without a final line break", "a = 1",
       [](Editor& e) { return e.insert_key({}, "b", "2"); }, "a = 1\nb = 2\n"},
      {"insert a quoted key", "a = 1\n", [](Editor& e) { return e.insert_key({}, "two words", "2"); },
       "a = 1\n\"two words\" = 2\n"},
      {"remove a key with the comment lines directly above it",
       "a = 1\n\n# about b\n# more\nb = \"\"\"\nmulti\nline\"\"\" # trailing\nc = 3\n",
       [](Editor& e) { return e.remove_key({}, "b"); }, "a = 1\n\nc = 3\n"},
      {"remove a dotted key", "[t]\ntls.cert = 'c'\ntls.key = 'k'\n",
       [](Editor& e) { return e.remove_key({{"t"}, {"tls"}}, "cert"); }, "[t]\ntls.key = 'k'\n"},
      {"set a value and keep the comment after it", "a = 1   # one\n",
       [](Editor& e) { return e.set_value({}, "a", "[1, 2]"); }, "a = [1, 2]   # one\n"},
      {"insert into an element of an array of tables that is not the last",
       "[[peer]]\nname = 'a'\n\n[[peer]]\nname = 'b'\n",
       [](Editor& e) { return e.insert_key({{"peer", 0}}, "port", "7"); },
       "[[peer]]\nname = 'a'\nport = 7\n\n[[peer]]\nname = 'b'\n"},
      {"insert a sub-table into an element of an array of tables that is not the last",
       "[[peer]]\nname = 'a'\n\n[[peer]]\nname = 'b'\n",
       [](Editor& e) {
         // The new header goes after element 0's content and before the next `[[peer]]`, as the
         // expected output shows, so the table belongs to that element.
         auto r = e.insert_table({{"peer", 0}, {"config"}});
         // The key is inserted only once the table exists. Otherwise the failed result is returned
         // as it is.
         return r ? e.insert_key({{"peer", 0}, {"config"}}, "mtu", "1420") : r;
       },
       "[[peer]]\nname = 'a'\n\n[peer.config]\nmtu = 1420\n\n[[peer]]\nname = 'b'\n"},
      {"insert a table at the end", "a = 1\n", [](Editor& e) { return e.insert_table({{"b"}, {"c d"}}); },
       "a = 1\n\n[b.\"c d\"]\n"},
      {"remove a table with its sub-tables and the comments on it",
       "[a]\nx = 1\n\n# the b table\n[b]\ny = 2\n[b.c]\nz = 3\n# about d\n[d]\n",
       [](Editor& e) { return e.remove_table({{"b"}}); }, "[a]\nx = 1\n\n# about d\n[d]\n"},
      {"remove one element of an array of tables", "[[p]]\nn = 1\n[[p]]\nn = 2\n[[p]]\nn = 3\n",
       [](Editor& e) { return e.remove_table({{"p", 1}}); }, "[[p]]\nn = 1\n[[p]]\nn = 3\n"},
      {"remove a key with every blank and comment line back to the previous key",
       "[t]\na = { x = 1 }\n\n# one\n\n  # two\n  b = \'\'\'\nmulti\nline\'\'\' # after\r\nc = 3\n",
       [](Editor& e) { return e.remove_key_lines({{"t"}}, "b"); }, "[t]\na = { x = 1 }\nc = 3\n"},
      {"insert a key with comment lines above it, below the copied indentation",
       "[t]\n  a = 1\n", [](Editor& e) { return e.insert_key({{"t"}}, "b", "2 # two", "# about b\n"); },
       "[t]\n  a = 1\n# about b\n  b = 2 # two\n"},
      {"rename a quoted key, keeping the spacing and the value",
       "[t]\n\"old key\"  =  true # note\nx = 1\n",
       [](Editor& e) { return e.rename_key({{"t"}}, "old key", "new_key"); }, "[t]\nnew_key  =  true # note\nx = 1\n"},
      {"rename the last part of a dotted key", "a.b.c = 1\n",
       [](Editor& e) { return e.rename_key({{"a"}, {"b"}}, "c", "d e"); }, "a.b.\"d e\" = 1\n"},
      {"comment lines at the start of a key's preceding text", "[t]\nx = 1\n\n# y\ny = 2\n",
       [](Editor& e) { return e.insert_before_key({{"t"}}, "y", "# moved\n"); }, "[t]\nx = 1\n# moved\n\n# y\ny = 2\n"},
      {"comment lines directly above an array-of-tables header", "[[p]]\nn = 1\n\n# second\n[[p]]\nn = 2\n",
       [](Editor& e) { return e.insert_before_header({{"p", 1}}, "# moved\n"); },
       "[[p]]\nn = 1\n\n# second\n# moved\n[[p]]\nn = 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto editor = Editor::open(std::string(c.input));
    ASSERT_TRUE(editor) << editor.error().message;
    auto result = c.edit(*editor);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(editor->text(), c.output);
  }
}

TEST(TomlEditor, RefusesEditsThatCannotBeMadeAndChangesNothing) {
  struct Case {
    std::string_view name;
    std::function<std::expected<void, EditError>(Editor&)> edit;
    std::string_view error;
  };
  // Each case opens the same text in a fresh editor, so one refused edit cannot affect the next.
  const std::string text = "a = 1\ninline = { x = 1 }\n[t]\nd.e = 2\n[[arr]]\n";
  // An edit that would break the document is refused with the parser's message after a fixed
  // prefix. An index step on a table that is not an array, like {"t", 0}, is reported as a missing
  // table.
  const Case cases[] = {
      {"duplicate key", [](Editor& e) { return e.insert_key({}, "a", "2"); },
       "the edit would make the document invalid: duplicate key `a`"},
      {"invalid value", [](Editor& e) { return e.set_value({}, "a", "nope"); },
       "the edit would make the document invalid: invalid number"},
      {"key inside an inline table", [](Editor& e) { return e.remove_key({{"inline"}}, "x"); },
       "no key `x` on a line of its own in `inline`"},
      {"missing table", [](Editor& e) { return e.insert_key({{"nope"}}, "x", "1"); }, "no table `nope`"},
      {"table made by dotted keys", [](Editor& e) { return e.insert_key({{"t"}, {"d"}}, "x", "1"); },
       "table `t.d` has no header of its own to add keys under"},
      {"existing table", [](Editor& e) { return e.insert_table({{"t"}}); }, "table `t` already exists"},
      {"array of tables without an element", [](Editor& e) { return e.insert_table({{"arr"}, {"sub"}}); },
       "`arr` is an array: name the element to add a table to"},
      {"element index out of range", [](Editor& e) { return e.remove_table({{"t", 0}}); }, "no table `t`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto editor = Editor::open(text);
    ASSERT_TRUE(editor);
    auto result = c.edit(*editor);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(editor->text(), text);
  }
}

// A table's region edited alone and put back gives the bytes of the same edits made in the whole
// document: the line break kind, the header after the region and the end of the text all count.
TEST(TomlEditor, EditsInARegionMakeTheBytesOfTheSameEditsInTheWholeDocument) {
  using Edit = std::function<std::expected<void, EditError>(Editor&, const TablePath&)>;
  // Copies the path and appends one step. A string literal such as "x" converts to a PathStep that
  // names a table.
  auto with = [](TablePath path, PathStep step) {
    path.push_back(std::move(step));
    return path;
  };
  // Creates table x under the path, moves key `a` into it with a comment line above and a trailing
  // comment, and removes it from its old place. Each step runs only if the previous one succeeded,
  // so `r` holds the first failure.
  const Edit move_a_into_new_table = [&](Editor& e, const TablePath& t) {
    auto r = e.insert_table(with(t, "x"));
    if (r) r = e.remove_key_lines(t, "a");
    if (r) r = e.insert_key(with(t, "x"), "a", "1 # moved", "# about a\n");
    return r;
  };
  struct Case {
    std::string_view name;
    std::string_view input;
    TablePath path;
    Edit edit;
  };
  const Case cases[] = {
      {"sub-table of an element, next header with comments on it",
       "[[p]]\nn = 1\n[p.c]\na = 1\nb = 2\n\n# next\n[[p]]\nn = 2\n", {{"p", 0}, {"c"}}, move_a_into_new_table},
      {"last table, no final line break", "x = 1\r\n[t]\r\na = 2\r\n  b = 3", {{"t"}}, move_a_into_new_table},
      {"line breaks follow the first line, not the region's", "v = 1\r\n[t]\na = 2\nb = 3\n[u]\n", {{"t"}},
       move_a_into_new_table},
      {"a first key that the stand-in header would take", "[_]\na = 1\n[_.s]\nq = 1\n[b]\n", {{"_"}},
       move_a_into_new_table},
      {"an element of an array of tables: above its header, keys of its section",
       "[[r]]\nk = 1\n[[r]]\n# k\nk = 2\nm = 3\n[r.w]\nq = 1\n# tail\n[[r]]\n", {{"r", 1}},
       [](Editor& e, const TablePath& t) {
         auto r = e.remove_key_lines(t, "k");
         if (r) r = e.insert_before_header(t, "# moved\n");
         if (r) r = e.insert_before_key(t, "m", "# before m\n");
         return r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = Editor::open(std::string(c.input));
    ASSERT_TRUE(whole) << whole.error().message;
    // The whole-document edit runs first and must change the text, so the comparison below cannot
    // pass on two untouched texts.
    auto edited = c.edit(*whole, c.path);
    ASSERT_TRUE(edited) << edited.error().message;
    ASSERT_NE(whole->text(), c.input);

    auto editor = Editor::open(std::string(c.input));
    // `open_region` gives an editor over that table's part of the document, and `region->path` is
    // the path to use inside it. That path can differ from the path in the whole document.
    auto region = editor->open_region(c.path);
    ASSERT_TRUE(region) << region.error().message;
    auto local = c.edit(region->editor, region->path);
    ASSERT_TRUE(local) << local.error().message;
    // A span built from the region's address and a count of 1 puts back just this one region.
    auto put = editor->replace_regions({&*region, 1});
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ(editor->text(), whole->text());
  }
}

// Opens regions for both elements of `p` and sets their `a` to 10 and 11. Put back in swapped
// order, they are refused and nothing changes. In document order, both go in together.
TEST(TomlEditor, PutsBackRegionsInOneStepOrRefusesAndChangesNothing) {
  const std::string text = "[[p]]\na = 1\n[[p]]\na = 2\n[t]\nd.e = 1\n";
  auto editor = Editor::open(text);
  ASSERT_TRUE(editor);
  std::vector<TableRegion> regions;
  // `i` is a std::size_t, so the element index and the written value 10 + i come from the same
  // variable.
  for (std::size_t i : {0, 1}) {
    auto region = editor->open_region({{"p", i}});
    ASSERT_TRUE(region) << region.error().message;
    ASSERT_TRUE(region->editor.set_value(region->path, "a", std::to_string(10 + i)));
    regions.push_back(std::move(*region));
  }
  std::swap(regions[0], regions[1]);
  auto refused = editor->replace_regions(regions);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "regions must be given in document order and must not overlap");
  EXPECT_EQ(editor->text(), text);

  auto beyond = editor->open_region({{"p", 0}});
  ASSERT_TRUE(beyond);
  // The new top-level table z would lie outside element 0's region, so putting the region back
  // must fail.
  ASSERT_TRUE(beyond->editor.insert_table({{"z"}}));
  auto escaped = editor->replace_regions({&*beyond, 1});
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message, "an edit of a region reached beyond it");
  EXPECT_EQ(editor->text(), text);

  // Swapping back restores document order, which `replace_regions` accepts.
  std::swap(regions[0], regions[1]);
  ASSERT_TRUE(editor->replace_regions(regions));
  EXPECT_EQ(editor->text(), "[[p]]\na = 10\n[[p]]\na = 11\n[t]\nd.e = 1\n");
  // `value()` must reflect the replaced bytes: element 1 now holds 11.
  EXPECT_EQ(editor->value().find("p")->items[1].find("a")->integer, formats::Integer::from_i64(11));

  // A region can only be opened on a table with a header of its own, so a table made by dotted
  // keys is refused, as is a missing one.
  for (const auto& [path, error] : {std::pair<TablePath, std::string_view>{{{"t"}, {"d"}}, "table `t.d` has no header of its own"},
                                    {{{"nope"}}, "no table `nope`"}}) {
    auto region = editor->open_region(path);
    ASSERT_FALSE(region);
    EXPECT_EQ(region.error().message, error);
  }
}

// The leading span covers the comment lines directly above the key and the key's own indentation,
// but not the blank line before them. The trailing span stops before the CRLF, while the line span
// includes it.
TEST(TomlEditor, LocatesTheLeadingAndTrailingTextOfAKey) {
  const std::string text = "[t]\n\n# one\n  # two\n  key = 'v'  # after\r\nnext = 1\n";
  auto editor = Editor::open(text);
  ASSERT_TRUE(editor);
  auto loc = editor->find_key({{"t"}}, "key");
  ASSERT_TRUE(loc);
  auto slice = [&](Span s) { return std::string_view(text).substr(s.begin, s.end - s.begin); };
  EXPECT_EQ(slice(loc->leading), "# one\n  # two\n  ");
  EXPECT_EQ(slice(loc->key), "key");
  EXPECT_EQ(slice(loc->value), "'v'");
  EXPECT_EQ(slice(loc->trailing), "  # after");
  EXPECT_EQ(slice(loc->line), "  key = 'v'  # after\r\n");
}

}  // namespace
}  // namespace trovane::formats::toml
