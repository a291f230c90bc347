/*
 * Tests for the TOML parser and for `text_position`. `parse` gives a document whose items cover
 * the text byte for byte and render it back. `parse_value`, or `parse` followed by `to_value`,
 * gives a value tree whose keys, values and headers carry spans into the source. Failures give a
 * message and a span, which `text_position` turns into a 1-based line and column. The tests cover
 * round trips, item kinds, key and string decoding, spans, scalar conversion, entry order, error
 * reporting, lookups in large tables and the refusal of deep nesting.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "formats/text_position.hpp"
#include "formats/toml/document.hpp"

namespace trovane::formats::toml {
namespace {

// Returns the bytes of `text` under a half-open span. For example, span {4, 5} over "a = 1" gives
// "1".
std::string_view slice(std::string_view text, Span span) { return text.substr(span.begin, span.end - span.begin); }

// Walks a dotted path one name at a time through `find` and returns the value at the last name. It
// throws a runtime_error naming the whole path at the first missing step. Because it splits on
// every '.', it cannot reach a key whose name itself holds a dot.
const Value& at(const Value& table, std::string_view dotted) {
  const Value* v = &table;
  std::size_t start = 0;
  while (true) {
    auto dot = dotted.find('.', start);
    // With no dot left, an npos length takes the rest of the path. Otherwise it takes the `dot -
    // start` bytes before the dot, so "mesh.control" yields "mesh" and then "control".
    auto name = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const Value* next = v->find(name);
    if (next == nullptr) throw std::runtime_error("no key " + std::string(dotted));
    v = next;
    if (dot == std::string_view::npos) return *v;
    start = dot + 1;
  }
}

// Searches the entries in order by decoded key and returns the Entry itself, not its value, so
// tests can check `key_span`, where the key was written. It throws when no entry matches.
const Entry& entry(const Value& table, std::string_view key) {
  for (const auto& e : table.entries) {
    if (e.key == key) return e;
  }
  throw std::runtime_error("no entry " + std::string(key));
}

// Each case must parse, render back exactly and be tiled by its items. The cases include empty
// text, CRLF endings, a byte order mark, multi-line strings, comments inside arrays and whitespace
// after the last line break.
TEST(TomlDocument, RendersEveryByteBackThroughItsItems) {
  const std::string_view cases[] = {
      "",
      "\n\n",
      "a = 1",
      "a = 1\r\nb = 'x' # note\r\n\r\n[t]\r\n  c = \"\"\"\r\nline\r\n\"\"\"\r\n",
      "\xEF\xBB\xBF# leading byte order mark\nkey = true\n",
      "  # indented comment\n\t[ table . 'quoted key' ]  # header comment\n\tv = [ 1 ,\n  2 , # inner\n ]\n",
      "[[a.b]]\nx = { y = 1, z = [ 'p', \"q\" ] }\n[[a.b]]\n\n# trailing\n   ",
      "s = '''\nraw \\ text\n'''\nm = \"\"\"\\\n   folded \\\n   line\"\"\"\n",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    auto doc = parse(std::string(text));
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->render(), text);
    // The items partition the text: each starts where the previous one ended.
    std::uint32_t next = 0;
    // Any gap or overlap between items fails here, at the first item that does not start at the
    // previous end.
    for (const Item& item : doc->items()) {
      EXPECT_EQ(item.range.begin, next);
      next = item.range.end;
    }
    // The last item must end at the text's end, so trailing spaces also belong to an item. Empty
    // text has no items and passes with `next` still 0.
    EXPECT_EQ(next, text.size());
  }
}

// The text gives five items. A comment line is Trivia. A key with a trailing comment is a
// KeyValue. The blank line is its own Trivia item with an empty comment. Then come a table header
// and an array-of-tables header.
TEST(TomlDocument, ItemsKeepKindsHeadersAndComments) {
  const std::string text =
      "# top\n"
      "version = 1 # the only one\n"
      "\n"
      "[mesh.control]  # control\n"
      "[[mesh.acl]]\n";
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  const auto& items = doc->items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].kind, ItemKind::Trivia);
  EXPECT_EQ(doc->bytes(items[0].comment), "# top");
  EXPECT_EQ(items[1].kind, ItemKind::KeyValue);
  EXPECT_EQ(doc->bytes(items[1].key.range), "version");
  EXPECT_EQ(doc->bytes(doc->node(items[1].value).range), "1");
  EXPECT_EQ(doc->bytes(items[1].comment), "# the only one");
  EXPECT_EQ(items[2].kind, ItemKind::Trivia);
  EXPECT_EQ(items[2].comment.size(), 0u);
  EXPECT_EQ(items[3].kind, ItemKind::Table);
  // `header` includes the brackets, while `key.range` covers only the dotted key between them.
  EXPECT_EQ(doc->bytes(items[3].header), "[mesh.control]");
  EXPECT_EQ(doc->bytes(items[3].key.range), "mesh.control");
  EXPECT_EQ(items[4].kind, ItemKind::ArrayOfTables);
  EXPECT_EQ(doc->bytes(items[4].header), "[[mesh.acl]]");
  // `parts` splits the header key at its dots, so "mesh.acl" gives two parts, with "acl" second.
  auto parts = doc->parts(items[4].key);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(doc->key_text(parts[1]), "acl");
}

TEST(TomlDocument, KeyPartsAndStringsDecodeAsWritten) {
  const std::string text = "\"a\\tb\" . 'c\\d' . e = \"x\\u00e9\\U0001F600\\\"\"\n";
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  const Item& item = doc->items()[0];
  auto parts = doc->parts(item.key);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].style, KeyStyle::Basic);
  EXPECT_EQ(doc->key_text(parts[0]), "a\tb");
  EXPECT_EQ(parts[1].style, KeyStyle::Literal);
  EXPECT_EQ(doc->key_text(parts[1]), "c\\d");
  EXPECT_EQ(doc->key_text(parts[2]), "e");
  EXPECT_EQ(doc->string_text(doc->node(item.value)), "x\xC3\xA9\xF0\x9F\x98\x80\"");
}

// The record reader points operators at keys, values and table headers by these spans.
TEST(TomlValue, CarriesSpansOfKeysValuesAndHeaders) {
  const std::string text =
      "version = 1\n"
      "general = { log_level = \"info\" }\n"
      "[mesh.control]\n"
      "listen = \"0.0.0.0:7443\"\n"
      "tls.cert = 'c.pem'\n"
      "[[mesh.control.join_tokens]]\n"
      "token = \"t1\"\n"
      "[[mesh.control.join_tokens]]\n"
      "token = \"t2\"\n"
      "bind_roles = [\"edge\"]\n"
      "\n"
      "[after]\n";
  // The same checks run on the tree from `parse_value` and on the one from `parse` plus
  // `to_value`, so both routes must give identical spans.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "through the syntax tree");
    std::expected<Value, ParseError> root = parse_value(text);
    if (!direct) {
      auto doc = parse(text);
      ASSERT_TRUE(doc);
      root = to_value(*doc);
    }
    ASSERT_TRUE(root);
    // The root table stands for the whole text and is not written anywhere, so it has no span.
    EXPECT_FALSE(root->has_span);
    EXPECT_EQ(slice(text, entry(*root, "version").key_span), "version");
    EXPECT_EQ(slice(text, at(*root, "version").span), "1");
    // An inline table's span runs from its opening brace to its closing brace.
    EXPECT_EQ(slice(text, at(*root, "general").span), "{ log_level = \"info\" }");
    EXPECT_EQ(slice(text, at(*root, "general.log_level").span), "\"info\"");

    const Value& mesh = at(*root, "mesh");
    EXPECT_FALSE(mesh.has_span);  // named only as the prefix of longer headers
    const Value& control = at(*root, "mesh.control");
    EXPECT_TRUE(control.has_span);
    EXPECT_EQ(slice(text, control.span), "[mesh.control]");
    EXPECT_EQ(slice(text, entry(mesh, "control").key_span), "control");
    EXPECT_EQ(slice(text, entry(control, "listen").key_span), "listen");
    const Value& tls = at(control, "tls");
    EXPECT_FALSE(tls.has_span);  // made by a dotted key
    EXPECT_EQ(slice(text, entry(control, "tls").key_span), "tls");
    EXPECT_EQ(slice(text, entry(tls, "cert").key_span), "cert");
    EXPECT_EQ(slice(text, at(tls, "cert").span), "'c.pem'");
    // The span keeps the quotes as written, while `text` holds the decoded string without them.
    EXPECT_EQ(at(tls, "cert").text, "c.pem");

    // An array of tables becomes an Array value. The span of each element is its own `[[...]]`
    // header line.
    const Value& tokens = at(control, "join_tokens");
    ASSERT_EQ(tokens.kind, ValueKind::Array);
    ASSERT_EQ(tokens.items.size(), 2u);
    EXPECT_EQ(slice(text, entry(control, "join_tokens").key_span), "join_tokens");
    EXPECT_EQ(slice(text, tokens.items[0].span), "[[mesh.control.join_tokens]]");
    EXPECT_EQ(tokens.items[1].span.begin, text.find("[[mesh.control.join_tokens]]\ntoken = \"t2\""));
    // The array's span runs from its first header to the end of its last element's content.
    EXPECT_EQ(tokens.span.begin, text.find("[[mesh"));
    // The end is the offset just past `["edge"]`, so neither the line break nor the blank line
    // before `[after]` is inside the span.
    EXPECT_EQ(tokens.span.end, text.find("\n\n[after]"));
    EXPECT_EQ(slice(text, at(tokens.items[1], "bind_roles").span), "[\"edge\"]");
  }
}

// Integers accept a sign and hex; hex 0xff equals 255, and the most negative 64-bit value fits. A
// float keeps its source spelling in `text` next to its double. Datetimes keep their spelling,
// including a space or lowercase 't' separator, and are sorted into one of four kinds.
TEST(TomlValue, ConvertsScalarsAndKeepsDatetimeSpelling) {
  const std::string text =
      "i = +99\nj = 0xff\nk = -9223372036854775808\nf = 6.02e+23\ng = -inf\nb = false\n"
      "odt = 1979-05-27 07:32:00.5-07:00\nldt = 1979-05-27t07:32:00\nld = 1979-05-27\nlt = 00:32:00.999\n"
      "ml = \"\"\"\nfirst \\\n    second\"\"\"\n";
  auto root = parse_value(text);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(at(*root, "j").integer, Integer::from_i64(255));
  EXPECT_EQ(at(*root, "k").integer.to_i64(), INT64_MIN);
  EXPECT_EQ(at(*root, "f").floating, 6.02e23);
  EXPECT_EQ(at(*root, "f").text, "6.02e+23");
  EXPECT_EQ(at(*root, "g").floating, -INFINITY);
  EXPECT_EQ(at(*root, "b").kind, ValueKind::Boolean);
  struct DatetimeCase {
    std::string_view key;
    std::string_view text;
    DatetimeKind kind;
  };
  const DatetimeCase datetimes[] = {
      {"odt", "1979-05-27 07:32:00.5-07:00", DatetimeKind::OffsetDateTime},
      {"ldt", "1979-05-27t07:32:00", DatetimeKind::LocalDateTime},
      {"ld", "1979-05-27", DatetimeKind::LocalDate},
      {"lt", "00:32:00.999", DatetimeKind::LocalTime},
  };
  for (const auto& c : datetimes) {
    SCOPED_TRACE(c.key);
    const Value& v = at(*root, c.key);
    EXPECT_EQ(v.kind, ValueKind::Datetime);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.datetime_kind, c.kind);
  }
  // A backslash at a line end drops the line break and the next line's leading whitespace, so
  // "first \" followed by "    second" gives "first second".
  EXPECT_EQ(at(*root, "ml").text, "first second");
}

// Root entries keep the order in which they first appear, not sorted order: "0" sorts before "a"
// but comes last. `[b.c]` adds `c` under `b`, not at the root, so the root has four entries.
TEST(TomlValue, KeepsEntriesInDocumentOrder) {
  auto root = parse_value("z = 1\n[b]\ny = 1\n[a]\nx = 1\n[b.c]\n[0]\n");
  ASSERT_TRUE(root);
  std::vector<std::string> keys;
  for (const auto& e : root->entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "b", "a", "0"}));
}

// `[a.b]` creates `a` implicitly and without a span. The later `[a]` header defines it and gives
// it the span of "[a]".
TEST(TomlValue, ImplicitTableGetsTheHeaderThatDefinesItLater) {
  const std::string text = "[a.b]\n[a]\nx = 1\n";
  auto root = parse_value(text);
  ASSERT_TRUE(root);
  EXPECT_TRUE(at(*root, "a").has_span);
  EXPECT_EQ(slice(text, at(*root, "a").span), "[a]");
}

TEST(TomlParse, RefusesFaultsWithMessageAndPosition) {
  struct Case {
    std::string_view input;
    std::string_view message;
    std::size_t line;
    std::size_t column;
  };
  // Columns count characters, not bytes. In "  é = 1", the é sits at column 3, and so does `y` in
  // "x.y". A duplicate basic-string and literal key still clash after decoding.
  const Case cases[] = {
      {"a = 1\nb = 2\na = 3\n", "duplicate key `a`", 3, 1},
      {"[t]\nx.y = 1\nx.y = 2\n", "duplicate key `y`", 3, 3},
      {"\"é\" = 1\n'é' = 2\n", "duplicate key `é`", 2, 1},
      // A repeated quoted key is echoed escaped, never with its control bytes raw.
      {"\"a\\u0007\\u001b[2J\" = 1\n\"a\\u0007\\u001b[2J\" = 2\n", "duplicate key `a\\u{7}\\u{1b}[2J`", 2, 1},
      {"t = { \"a\\\"b\" = 1, 'a\"b' = 2 }\n", "duplicate key `a\\\"b`", 1, 19},
      {"[\"a\\u0001.b\"]\n[\"a\\u0001.b\"]\n", "table `\"a\\u{1}.b\"` is already defined", 2, 2},
      {"[a]\n[a]\n", "table `a` is already defined", 2, 2},
      {"a = {x = 1}\n[a.b]\n", "cannot add a table to inline table `a`", 2, 2},
      {"a = {x = 1}\na.y = 2\n", "cannot add keys to inline table `a`", 2, 1},
      {"a = [1]\n[[a]]\n", "key `a` already holds a value that is not an array of tables", 2, 3},
      {"[a.b]\nx = 1\n[a]\nb.y = 2\n", "cannot add keys to table `a.b` with dotted keys outside its own header", 4, 1},
      {"a.b = 1\n[a.b]\n", "key `a.b` already holds a value", 2, 4},
      {"a = 1\na.b = 2\n", "key `a` already holds a value that is not a table", 2, 1},
      {"  é = 1\n", "expected a key", 1, 3},
      {"a = \"x\\qy\"\n", "invalid escape sequence", 1, 7},
      {"a = \"open\nb = 1\n", "unterminated string", 1, 5},
      {"a = 1\rb = 2\n", "carriage return not followed by a line feed", 1, 6},
      {"a = 'tab\tok\x01'\n", "control character in string", 1, 12},
      {"# fine\n# bad \x7f\n", "control character in comment", 2, 7},
      {"a = \"\xC3\x28\"\n", "invalid UTF-8 in string", 1, 6},
      {"a = 012\n", "leading zeros are not allowed in a number", 1, 5},
      {"a = 9223372036854775808\n", "integer out of range (64-bit signed)", 1, 5},
      {"a = 1__0\n", "invalid number", 1, 5},
      {"a = 2023-02-29\n", "date out of range", 1, 5},
      {"a = 07:32\n", "invalid time (expected HH:MM:SS)", 1, 5},
      {"a = { b = 1,\n c = 2 }\n", "line break inside an inline table", 1, 13},
      {"a = { b = 1, }\n", "trailing comma in an inline table", 1, 14},
      {"a = [1 2]\n", "expected `,` or `]` after an array element", 1, 8},
      {"a = [1,\n", "unterminated array", 1, 5},
      {"a = 1 b = 2\n", "expected a line break or a comment after the value", 1, 7},
      {"a =\n", "expected a value", 1, 4},
      {"a\n", "expected `=` after the key", 1, 2},
      {"[a\n", "expected `]` to close the table header", 1, 3},
      {"[[a]\n", "expected `]]` to close the array-of-tables header", 1, 5},
      {"x = 1\n\"\"\"k\"\"\" = 1\n", "a multi-line string cannot be a key", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto doc = parse(std::string(c.input));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, c.message);
    // `text_position` maps the error's byte offset to the line and column listed in the case.
    EXPECT_EQ(text_position(c.input, doc.error().span.begin), (TextPosition{c.line, c.column}));
    auto direct = parse_value(c.input);
    ASSERT_FALSE(direct);
    // Both parse routes must report the same error, span included.
    EXPECT_EQ(direct.error(), doc.error());
  }
}

// Large tables are searched through an index rather than entry by entry; the rules must hold
// there just the same.
TEST(TomlParse, FindsRepeatedKeysAndTablesInLargeTables) {
  // Builds 100 lines of "<prefix>i = i" with `separator` after each. many("k", ", ") gives "k0 =
  // 0, k1 = 1, …, k99 = 99, ", which the next case closes with "k3 = 0}".
  auto many = [](std::string_view format_prefix, std::string_view separator) {
    std::string out;
    for (int i = 0; i < 100; ++i) {
      out += std::string(format_prefix) + std::to_string(i) + " = " + std::to_string(i) + std::string(separator);
    }
    return out;
  };
  struct Case {
    std::string input;
    std::string message;
  };
  // The third case makes s.k99 an integer and then uses it as a table. The fourth repeats header
  // t42 after 100 distinct headers.
  const Case cases[] = {
      {many("key_", "\n") + "key_57 = 1\n", "duplicate key `key_57`"},
      {"t = {" + many("k", ", ") + "k3 = 0}\n", "duplicate key `k3`"},
      {many("s.k", "\n") + "s.k99.x = 1\n", "key `s.k99` already holds a value that is not a table"},
      {[] {
         std::string out;
         for (int i = 0; i < 100; ++i) out += "[t" + std::to_string(i) + "]\n";
         return out + "[t42]\n";
       }(),
       "table `t42` is already defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto root = parse_value(c.input);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message, c.message);
  }
  // The keys run from key_0 to key_99, so `[key_100]` is new. That gives 100 integer entries plus
  // one table, for 101 entries.
  auto fine = parse_value(many("key_", "\n") + "[key_100]\nx = 1\n");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->entries.size(), 101u);
  EXPECT_EQ(fine->find("key_64")->integer, Integer::from_i64(64));
}

// Every case must fail. This includes the balanced array nested 201 deep and the header key of
// 1001 parts, so even well-formed input is refused once its depth passes the limit.
TEST(TomlParse, RefusesDeepNestingWithoutExhaustingTheStack) {
  const std::string cases[] = {
      "a = " + std::string(100000, '['),
      "a = " + std::string(50000, '{') ,
      "a = [" + std::string(200, '[') + std::string(200, ']') + "]\n",
      "[" + [] {
        std::string key = "k";
        for (int i = 0; i < 1000; ++i) key += ".k";
        return key;
      }() + "]\n",
  };
  for (const auto& text : cases) {
    // Only the first 20 characters go into the trace, so failure messages stay short despite
    // inputs of up to 100000 brackets.
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_FALSE(parse_value(text));
  }
}

// Lines and columns start at 1. A column counts UTF-8 characters, so the multi-byte cases land on
// column 2. In "ab\r\ncd", offset 5 is `d`, at {2, 2}.
TEST(TextPosition, CountsLinesAndCharacters) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    TextPosition position;
  };
  const Case cases[] = {
      {"", 0, {1, 1}},
      {"abc", 2, {1, 3}},
      {"ab\ncd", 3, {2, 1}},
      {"ab\r\ncd", 5, {2, 2}},
      {"\xC3\xA9x = 1", 2, {1, 2}},       // a two-byte character counts once
      {"\xF0\x9F\x98\x80=", 4, {1, 2}},   // so does a four-byte one
      {"a\nb", 99, {2, 2}},               // offsets past the end stop at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_position(c.text, c.offset), c.position);
  }
}

}  // namespace
}  // namespace trovane::formats::toml
