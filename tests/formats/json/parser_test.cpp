#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "formats/json/parser.hpp"
#include "formats/json/writer.hpp"

namespace trovane::formats::json {
namespace {

TEST(JsonParser, BuildsTheTreeWithSpansAndDocumentOrder) {
  const std::string text = R"( {"b":[1,-2,true,null],"a":{"x":"y\n\u00e9\ud83d\ude00"},"f":1.5e2} )";
  const auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->kind, ValueKind::Table);
  ASSERT_EQ(v->entries.size(), 3u);
  EXPECT_EQ(v->entries[0].key, "b");
  EXPECT_EQ(v->entries[0].key_span, (Span{2, 5}));
  const Value& b = v->entries[0].value;
  ASSERT_EQ(b.items.size(), 4u);
  EXPECT_EQ(b.items[1].integer, (Integer{true, 2}));
  EXPECT_EQ(b.items[2].kind, ValueKind::Boolean);
  EXPECT_EQ(b.items[3].kind, ValueKind::Null);
  EXPECT_EQ(b.span, (Span{6, 22}));
  EXPECT_EQ(v->entries[1].value.find("x")->text, "y\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->entries[2].value.kind, ValueKind::Float);
  EXPECT_EQ(v->entries[2].value.floating, 150.0);
  EXPECT_EQ(v->span, (Span{1, text.size() - 1}));
}

TEST(JsonParser, KeepsTheWholeIntegerRanges) {
  struct Case {
    std::string_view text;
    ValueKind kind;
    Integer integer;
  };
  const Case cases[] = {
      {"18446744073709551615", ValueKind::Integer, Integer{false, 18446744073709551615ull}},
      {"-9223372036854775808", ValueKind::Integer, Integer{true, 9223372036854775808ull}},
      {"-18446744073709551615", ValueKind::Integer, Integer{true, 18446744073709551615ull}},
      {"0", ValueKind::Integer, Integer{false, 0}},
      {"-0", ValueKind::Integer, Integer{true, 0}},
      {"18446744073709551616", ValueKind::Float, Integer{}},
      {"1.0", ValueKind::Float, Integer{}},
      {"1e3", ValueKind::Float, Integer{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->kind, c.kind);
    if (c.kind == ValueKind::Integer) {
      EXPECT_EQ(v->integer, c.integer);
    }
    if (c.kind == ValueKind::Float) {
      EXPECT_EQ(v->text, c.text);
    }
  }
  EXPECT_EQ(parse("-9223372036854775808")->integer.to_i64(), INT64_MIN);
  EXPECT_EQ(parse("1e400")->floating, HUGE_VAL);
}

TEST(JsonParser, KeysOfEveryLengthKeepTheirTextAndAreCheckedForRepeats) {
  // 30-byte keys are kept inline in their entry and longer ones on the heap; escapes decode into
  // either form, and a repeat is found in small objects and in large ones alike.
  const std::string inline_key(30, 'i'), heap_key(31, 'h');
  const std::string text = "{\"" + inline_key + "\":1,\"" + heap_key + "\":2,\"\\u00e9" + std::string(40, 'e') + "\":3}";
  const auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->entries.size(), 3u);
  EXPECT_EQ(v->entries[0].key, inline_key);
  EXPECT_EQ(v->entries[1].key, heap_key);
  EXPECT_EQ(v->entries[2].key, "\xc3\xa9" + std::string(40, 'e'));
  EXPECT_EQ(v->find(heap_key)->integer, Integer::from_u64(2));

  for (const std::size_t others : {std::size_t{1}, std::size_t{40}}) {
    std::string body = "{";
    for (std::size_t i = 0; i < others; ++i) body += "\"" + heap_key + std::to_string(i) + "\":0,";
    const std::size_t repeat_at = body.size() + heap_key.size() + 5;
    body += "\"" + heap_key + "\":1,\"" + heap_key + "\":2}";
    const auto refused = parse(body);
    ASSERT_FALSE(refused.has_value()) << others;
    EXPECT_EQ(refused.error(), (ParseError{"duplicate JSON key `" + heap_key + "` in object", repeat_at})) << others;
  }
}

TEST(JsonParser, RefusesWhatIsNotStrictJson) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at byte offset 0"},
      {"   ", "EOF while parsing a value at byte offset 3"},
      {"{} x", "trailing characters at byte offset 3"},
      {"{}{}", "trailing characters at byte offset 2"},
      {R"({"a":1,"b":2,"a":3})", "duplicate JSON key `a` in object at byte offset 13"},
      {R"({"a":1,"\u0061":3})", "duplicate JSON key `a` in object at byte offset 7"},
      {"[1,]", "trailing comma at byte offset 3"},
      {R"({"a":1,})", "trailing comma at byte offset 7"},
      {"[1 2]", "expected `,` or `]` at byte offset 3"},
      {R"({"a" 1})", "expected `:` at byte offset 5"},
      {"{a:1}", "key must be a string at byte offset 1"},
      {"01", "invalid number at byte offset 1"},
      {"1.", "EOF while parsing a value at byte offset 2"},
      {"1.e3", "invalid number at byte offset 2"},
      {"-", "EOF while parsing a value at byte offset 1"},
      {"+1", "expected value at byte offset 0"},
      {"tru", "EOF while parsing a value at byte offset 3"},
      {"nul!", "expected ident at byte offset 3"},
      {R"("abc)", "EOF while parsing a string at byte offset 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at byte offset 2"},
      {R"("\x")", "invalid escape at byte offset 1"},
      {R"("\u12g4")", "invalid escape at byte offset 5"},
      {R"("\ud800")", "unexpected end of hex escape at byte offset 1"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at byte offset 1"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at byte offset 1"},
      {"\"\xc3\"", "invalid UTF-8 in string at byte offset 1"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at byte offset 1"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at byte offset 1"},
      {"[1] // comment", "trailing characters at byte offset 4"},
      {"\xef\xbb\xbf{}", "expected value at byte offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.error);
  }
}

TEST(JsonParser, LimitsNestingDepth) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "recursion limit exceeded at byte offset 128");
  // A megabyte of openers is refused at the limit, not after building a million levels.
  const auto flood = parse(std::string(1 << 20, '{'));
  ASSERT_FALSE(flood.has_value());
  EXPECT_EQ(flood.error().message(), "key must be a string at byte offset 1");
  const auto arrays = parse(std::string(1 << 20, '['));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error().message(), "recursion limit exceeded at byte offset 128");
}

TEST(JsonParser, FindsDuplicatesInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  const std::size_t repeat = text.size();
  text += "\"k57\":1}";
  const auto v = parse(text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().offset, repeat);
  text.replace(repeat, 5, "\"k100\"");
  EXPECT_TRUE(parse(text).has_value());
}

TEST(JsonParser, GivesListsOfScalarsTheirRoomAtOnce) {
  // A list of numbers, literals and plain strings is counted before it is read: its elements
  // then take one allocation. Commas and brackets inside strings are not elements; a list that
  // holds containers or escapes, or runs on too long to count, grows as it is read. Either way the
  // tree is the text's.
  struct Case {
    std::string text;
    std::size_t items;
    bool counted;
  };
  std::string long_list = "[";
  for (int i = 0; i < 3000; ++i) long_list += i == 0 ? "7" : ",7";
  long_list += "]";
  const Case cases[] = {
      {"[1,2,3]", 3, true},
      {"[ 255 , 0 ,\n 17 ]", 3, true},
      {R"(["a,b","c]",true,null,-1.5e3,""])", 6, true},
      {"[\"x\"]", 1, true},
      {R"(["a\"b",1])", 2, false},
      {"[[1,2],[3]]", 2, false},
      {R"([{"a":[1,2]},1])", 2, false},
      {long_list, 3000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_EQ(v->items.size(), c.items);
    if (c.counted) {
      EXPECT_EQ(v->items.capacity(), c.items);
    }
  }
  const auto mixed = parse(R"(["a,b","c]",true,null,-1.5e3,""])");
  EXPECT_EQ(mixed->items[0].text, "a,b");
  EXPECT_EQ(mixed->items[1].text, "c]");
  EXPECT_EQ(mixed->items[5].text, "");
  // A count taken over text that is not valid JSON changes nothing of the refusal.
  const auto broken = parse("[1,,2]");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "expected value at byte offset 3");
  const auto unclosed = parse(R"([1,"a]")");
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error().message(), "EOF while parsing a list at byte offset 7");
}

TEST(JsonParser, MakesRoomForTheRootMembersItIsTold) {
  ParseOptions options;
  options.root_members = 14;
  std::string text = "{";
  for (int i = 0; i < 14; ++i) text += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":{\"n\":" + std::to_string(i) + "}";
  text += "}";
  const auto full = parse(text, options);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  ASSERT_EQ(full->entries.size(), 14u);
  EXPECT_EQ(full->entries.capacity(), 14u);
  EXPECT_EQ(full->entries[13].key, "m13");
  // Only the root: a nested object grows to what it holds.
  EXPECT_EQ(full->entries[0].value.entries.capacity(), 1u);
  // The hint is only room: a root with fewer members has those, and a short text never gets more
  // room than it could hold members.
  const auto few = parse(R"({"a":1})", options);
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(few->entries.size(), 1u);
  EXPECT_LE(few->entries.capacity(), 2u);
  options.root_members = std::size_t{1} << 40;
  const auto huge = parse(R"({"a":1,"b":2})", options);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->entries.size(), 2u);
  EXPECT_LE(huge->entries.capacity(), 3u);
  // A root that is not an object, or a refused text, is read as without the hint.
  EXPECT_EQ(parse("[1,2]", options)->items.size(), 2u);
  EXPECT_EQ(parse(R"({"a":1,"a":2})", options).error().message(), "duplicate JSON key `a` in object at byte offset 7");
}

// Containers nested `levels` deep, objects and arrays taking turns, around a 0.
std::string nested(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    open += i % 2 == 0 ? "[" : "{\"k\":";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + "0" + close;
}

// A member the reader does not keep is walked without building its tree, and must still be
// refused exactly where and why a kept one would be: what a peer may send cannot depend on which
// members the reader keeps.
TEST(JsonParser, ChecksASkippedMemberAsItChecksAKeptOne) {
  const std::string values[] = {
      "0", "-1.5e3", "18446744073709551616", R"("a\u00e9\n\ud83d\ude00")", "true", "false", "null", "[]", "{}",
      R"( [ 1 , [2,{}] , {"a":[true,null],"b":{}} ] )", R"({"a":{"b":{"c":[]}},"a":1})", "",
      "[1,]", R"({"a":1,})", "[1 2]", R"({"a" 1})", "{a:1}", "01", "1.", "1.e3", "-", "+1", "tru", "nul!",
      R"("abc)", "\"a\tb\"", R"("\x")", R"("\u12g4")", R"("\ud800")", R"("\ud800\u0041")", R"("\udc00")",
      "\"\xc3\"", "[", "[1", R"({"a":1)", R"({"a")", R"({"a":)", R"({"a":1 "b")", "[1}", R"({"a":1])", "[{]",
      R"({"\x":1})", R"([{"a":[1,{"b":"c)", "[[[[", "{\"a\":{\"b\":{"};
  ParseOptions kept;
  kept.check_duplicate_keys = false;
  ParseOptions skipping = kept;
  skipping.keep_member = [](std::string_view key) { return key != "skip"; };
  for (const std::string& value : values) {
    for (const std::string& tail : {std::string("}"), std::string(",\"keep\":1}"), std::string()}) {
      const std::string text = "{\"skip\":" + value + tail;
      SCOPED_TRACE(text);
      const auto whole = parse(text, kept);
      const auto partial = parse(text, skipping);
      ASSERT_EQ(whole.has_value(), partial.has_value());
      if (!whole) {
        EXPECT_EQ(partial.error(), whole.error());
        continue;
      }
      EXPECT_EQ(partial->find("skip"), nullptr);
      EXPECT_EQ(partial->entries.size(), whole->entries.size() - 1);
    }
  }
  // Nesting at the limit and one beyond, in a member one level down; past the default limit too.
  for (const std::size_t limit : {std::size_t{128}, std::size_t{300}}) {
    kept.max_depth = skipping.max_depth = limit;
    for (const std::size_t levels : {limit - 1, limit}) {
      const std::string text = "{\"skip\":[" + nested(levels - 1) + "," + nested(levels - 1) + "]}";
      SCOPED_TRACE(levels);
      const auto whole = parse(text, kept);
      const auto partial = parse(text, skipping);
      ASSERT_EQ(whole.has_value(), levels < limit);
      ASSERT_EQ(partial.has_value(), levels < limit);
      if (!whole) {
        EXPECT_EQ(partial.error(), whole.error());
      }
    }
  }
}

TEST(JsonParser, FindsEverySpecialByteWhereverItFallsInAString) {
  // Plain runs are skipped a word at a time; a byte that needs attention must be seen at every
  // position relative to the word it falls in.
  struct Case {
    std::string_view inner;     // stands at position k of a string of plain letters
    std::string_view decoded;   // what it decodes to, or empty when the string is refused
    std::string_view reason;
  };
  const Case cases[] = {
      {"\\n", "\n", ""},
      {"\\\"", "\"", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid UTF-8 in string"},
  };
  for (const auto& c : cases) {
    for (std::size_t k = 0; k < 17; ++k) {
      const std::string text = "\"" + std::string(k, 'a') + std::string(c.inner) + std::string(20 - k, 'b') + "\"";
      SCOPED_TRACE(text);
      const auto v = parse(text);
      if (c.reason.empty()) {
        ASSERT_TRUE(v.has_value()) << v.error().message();
        EXPECT_EQ(v->text, std::string(k, 'a') + std::string(c.decoded) + std::string(20 - k, 'b'));
      } else {
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().reason, c.reason);
        EXPECT_EQ(v.error().offset, 1 + k);
      }
    }
  }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  write_string(out, std::string_view("a\"b\\c\n\x01\x1f/\xc3\xa9", 11));
  EXPECT_EQ(out, R"("a\"b\\c\n\u0001\u001f/)" "\xc3\xa9\"");
  const auto back = parse(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->text, std::string_view("a\"b\\c\n\x01\x1f/\xc3\xa9", 11));
  out.clear();
  write_i64(out, INT64_MIN);
  out.push_back(',');
  write_u64(out, UINT64_MAX);
  EXPECT_EQ(out, "-9223372036854775808,18446744073709551615");
}

TEST(JsonWriter, FindsAnEscapeAtAnyPositionOfALongString) {
  // Plain bytes are skipped a word at a time: every ASCII byte, put at every position of a
  // string longer than two words (beside non-ASCII text too), comes back unchanged and only
  // quotes, backslashes and control characters are escaped.
  for (const std::string& filler : {std::string(24, 'x'), std::string("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9yyyyyyyyyyyyyyyy")}) {
    for (std::size_t at = 0; at < filler.size(); ++at) {
      for (int c = 0; c < 0x80; ++c) {
        std::string text = filler;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;  // inside a sequence
        if (static_cast<unsigned char>(text[at]) >= 0x80) continue;
        text[at] = static_cast<char>(c);
        std::string out;
        write_string(out, text);
        const bool escaped = c < 0x20 || c == '"' || c == '\\';
        EXPECT_EQ(out.size(), text.size() + 2 + (escaped ? (c < 0x20 && c != '\b' && c != '\f' && c != '\n' && c != '\r' && c != '\t' ? 5 : 1) : 0))
            << at << " " << c;
        const auto back = parse(out);
        ASSERT_TRUE(back.has_value()) << at << " " << c << ": " << back.error().message();
        EXPECT_EQ(back->text, text) << at << " " << c;
      }
    }
  }
}

}  // namespace
}  // namespace trovane::formats::json
