/*
 * Exercises the record reader, which fills a struct from a value tree through a constant table of
 * field descriptors. Each descriptor gives a member, its key, its reader and its kind: required,
 * optional, defaulted or array_required. read accepts a table keyed by name or an array read by
 * position in declaration order. It stops at the first fault, which carries a message, the key
 * path and a span. read_partial keeps whatever members read, and key_of and field_from_name map
 * between members and keys. The enumeration, integer, map, untagged and duration helpers are
 * checked against their exact error texts.
 */
#include "formats/record/record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <variant>

#include "formats/record/duration.hpp"
#include "formats/record/enumeration.hpp"
#include "formats/record/readers.hpp"
#include "formats/record/untagged.hpp"
#include "support/value_tree.hpp"

namespace trovane::formats::record {
namespace {

using namespace trovane::testing::tree;

enum class Colour { Red, LightBlue };
// Two variants, named red and light_blue; read_enum takes either a bare string or a one-entry
// table whose value is empty.
constexpr Enumeration<Colour, 2> kColour{{{{"red", Colour::Red}, {"light_blue", Colour::LightBlue}}}};
Result<Colour> read_colour(const Value& v) { return read_enum(kColour, v); }

struct Inner {
  bool on = false;
  std::string path;
};
// on has a default and path is required, so positionally an Inner is the two-element array [on,
// path].
constexpr Record<Inner, 2> kInner{"struct Inner",
                                  {{
                                      defaulted<&Inner::on, &read_bool>("on"),
                                      required<&Inner::path, &read_string>("path"),
                                  }}};
Result<Inner> read_inner(const Value& v) { return read(kInner, v); }

struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::uint16_t port = 7;
  std::optional<Inner> inner;
  Colour colour = Colour::Red;
  std::vector<std::string> tags;
  std::string last;
};
// port defaults to 7 and colour to Red. inner is array_required: a table may omit it, but in the
// positional form it counts as required at index 3.
constexpr Record<Sample, 7> kSample{"struct Sample",
                                    {{
                                        required<&Sample::name, &read_string>("name"),
                                        optional<&Sample::note, &read_string>("note"),
                                        defaulted<&Sample::port, &read_u16>("port"),
                                        array_required<&Sample::inner, &read_inner>("inner"),
                                        defaulted<&Sample::colour, &read_colour>("colour"),
                                        defaulted<&Sample::tags, &read_list<&read_string>>("tags"),
                                        required<&Sample::last, &read_string>("last"),
                                    }}};

// Seven keys in declaration order, in the "one of" form name_list uses for three or more names.
constexpr std::string_view kSampleKeys =
    "one of `name`, `note`, `port`, `inner`, `colour`, `tags`, `last`";

TEST(RecordRead, TableFormFillsDefaultsAndKeepsGivenValues) {
  // A given port of 0 replaces the default of 7, and the members that are absent keep their
  // defaults.
  auto r = read(kSample, table({{"last", str("z")}, {"name", str("n")}, {"port", integer(0)}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->last, "z");
  EXPECT_EQ(r->port, 0);
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->inner);  // absent from a table even though the positional form requires it
  EXPECT_EQ(r->colour, Colour::Red);
  EXPECT_TRUE(r->tags.empty());

  // The two equal tags are both kept, so a list is not deduplicated.
  auto given = read(kSample, table({{"name", str("")},
                                    {"note", str("")},
                                    {"inner", table({{"path", str("/p")}})},
                                    {"tags", array({str("a"), str("a")})},
                                    {"last", str("")}}));
  ASSERT_TRUE(given) << given.error().message;
  ASSERT_TRUE(given->note);
  EXPECT_EQ(*given->note, "");  // a given empty text is present, not absent
  ASSERT_TRUE(given->inner);
  EXPECT_EQ(given->inner->path, "/p");
  EXPECT_EQ(given->tags, (std::vector<std::string>{"a", "a"}));
}

// keys is the path of table keys leading to the fault; it is empty for top-level and positional
// faults.
struct ErrorCase {
  std::string_view name;
  Value input;
  std::string message;
  std::vector<std::string> keys;
};

TEST(RecordRead, ReportsTheFirstFaultWithTheGenericTexts) {
  // Entries are read in order, so an unknown or invalid entry is reported before any missing key,
  // which is only checked at the end. In positional errors the reported length is the index of the
  // first missing required element: with 4 elements, colour and tags (indexes 4 and 5) fall back
  // to defaults, and last at index 6 is missing, giving 6.
  const std::vector<ErrorCase> cases = {
      {"undeclared key beats a missing one", table({{"colour_", integer(1)}}),
       fmt::format("unknown field `colour_`, expected {}", kSampleKeys), {}},
      {"bad value beats a later undeclared key", table({{"port", boolean(true)}, {"nope", integer(1)}}),
       "invalid type: boolean `true`, expected u16", {"port"}},
      {"first missing key in declaration order", table({{"port", integer(1)}}), "missing field `name`", {}},
      {"later required key", table({{"name", str("n")}}), "missing field `last`", {}},
      {"duplicate key", table({{"name", str("a")}, {"name", str("b")}}), "duplicate field `name`", {}},
      {"not a record", integer(5), "invalid type: integer `5`, expected struct Sample", {}},
      {"string found", str("x\"y\\z\n"), "invalid type: string \"x\\\"y\\\\z\\n\", expected struct Sample", {}},
      {"float found", flt(1.5), "invalid type: floating point `1.5`, expected struct Sample", {}},
      {"whole float found", flt(2.0), "invalid type: floating point `2.0`, expected struct Sample", {}},
      {"boolean found", boolean(false), "invalid type: boolean `false`, expected struct Sample", {}},
      {"date-time as a record", datetime("1979-05-27T07:32:00Z"),
       fmt::format("unknown field `$__toml_private_datetime`, expected {}", kSampleKeys), {}},
      {"date-time where text is expected", table({{"name", datetime("1979-05-27")}}),
       "invalid type: map, expected a string", {"name"}},
      {"table where text is expected", table({{"name", table({})}}), "invalid type: map, expected a string",
       {"name"}},
      {"array where text is expected", table({{"name", array({})}}), "invalid type: sequence, expected a string",
       {"name"}},
      {"u16 above range", table({{"name", str("n")}, {"port", integer(65536)}}),
       "invalid value: integer `65536`, expected u16", {"port"}},
      {"u16 negative", table({{"port", integer(-1)}}), "invalid value: integer `-1`, expected u16", {"port"}},
      {"text list given one text", table({{"tags", str("a")}}),
       "invalid type: string \"a\", expected a sequence", {"tags"}},
      {"list element of the wrong kind", table({{"tags", array({str("a"), integer(2)})}}),
       "invalid type: integer `2`, expected a string", {"tags"}},
      {"nested fault carries the whole path", table({{"inner", table({{"on", str("yes")}})}}),
       "invalid type: string \"yes\", expected a boolean", {"inner", "on"}},
      {"nested missing key", table({{"inner", table({})}}), "missing field `path`", {"inner"}},
      {"nested undeclared key lists two names", table({{"inner", table({{"x", integer(1)}})}}),
       "unknown field `x`, expected `on` or `path`", {"inner"}},
      {"undeclared key with control bytes is escaped", table({{"a\x1b[2J\"b", integer(1)}}),
       fmt::format("unknown field `a\\u{{1b}}[2J\\\"b`, expected {}", kSampleKeys), {}},
      {"positional: empty array fails on the first required key", array({}),
       "invalid length 0, expected struct Sample with 7 elements", {}},
      {"positional: array-required key counts by position", array({str("n"), str("note"), integer(1)}),
       "invalid length 3, expected struct Sample with 7 elements", {}},
      {"positional: defaults skip to the next required key",
       array({str("n"), str("x"), integer(1), array({boolean(true), str("/p")})}),
       "invalid length 6, expected struct Sample with 7 elements", {}},
      {"positional: element fault has no key", array({integer(1)}), "invalid type: integer `1`, expected a string",
       {}},
      {"positional: nested length error", array({str("n"), str("x"), integer(1), array({boolean(true)})}),
       "invalid length 1, expected struct Inner with 2 elements", {}},
  };
  // Each case must fail with exactly this message and key path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(kSample, c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().keys, c.keys);
  }
}

TEST(RecordRead, DuplicateKeyNameIsEscaped) {
  // A record that declares an odd key: the duplicate message must not echo it raw either.
  struct Odd {
    std::string v;
  };
  // The declared key holds a tab, which the message must show as the escape \t.
  constexpr Record<Odd, 1> odd{"struct Odd", {{defaulted<&Odd::v, &read_string>("a\tb")}}};
  auto r = read(odd, table({{"a\tb", str("1")}, {"a\tb", str("2")}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `a\\tb`");
}

// Nine elements: the first seven fill the members in order, and the record's default surplus
// handling ignores 99 and "extra".
TEST(RecordRead, PositionalFormReadsInDeclarationOrderAndDropsSurplus) {
  auto r = read(kSample, array({str("n"), str("note"), integer(9), array({boolean(true), str("/p")}),
                                str("light_blue"), array({str("t")}), str("last"), integer(99), str("extra")}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->note, "note");
  EXPECT_EQ(r->port, 9);
  ASSERT_TRUE(r->inner);
  EXPECT_TRUE(r->inner->on);
  EXPECT_EQ(r->colour, Colour::LightBlue);
  EXPECT_EQ(r->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(r->last, "last");
}

TEST(RecordRead, StrictPositionalFormRefusesSurplusElements) {
  // The same fields with surplus elements refused; here the reported length is the actual array
  // size of 3, while an exact two-element array still reads.
  constexpr Record<Inner, 2> strict{"struct Inner",
                                    kInner.fields,
                                    UnknownKeys::Reject,
                                    SurplusElements::Reject};
  auto r = read(strict, array({boolean(true), str("/p"), str("more")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 3, expected struct Inner with 2 elements");
  EXPECT_TRUE(read(strict, array({boolean(true), str("/p")})));
}

TEST(RecordRead, SkippingRecordPassesOverUndeclaredKeysOfAnyKind) {
  // Skip passes over undeclared entries whatever their value's kind, including a date-time or a
  // nested table, but a missing required key still fails.
  constexpr Record<Inner, 2> loose{"struct Inner", kInner.fields, UnknownKeys::Skip};
  auto r = read(loose, table({{"zzz", datetime("x")}, {"path", str("/p")}, {"other", table({{"q", null()}})}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, "/p");
  auto missing = read(loose, table({{"zzz", integer(1)}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `path`");
}

TEST(RecordRead, NullMeansAbsentOnlyForOptionalMembers) {
  // null counts as absent for note and inner, whose members are optional.
  auto r = read(kSample, table({{"name", str("n")}, {"last", str("l")}, {"note", null()}, {"inner", null()}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->inner);
  // For the required text name, null is a type error rather than an absence.
  auto refused = read(kSample, table({{"name", null()}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid type: null, expected a string");
  // A null entry still counts as giving the key, so a second note is a duplicate.
  auto dup = read(kSample, table({{"note", null()}, {"note", str("x")}}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `note`");
}

TEST(RecordKeys, FindsTheKeyOfAMemberAndNothingForAnUndeclaredOne) {
  // key_of maps a member pointer to its declared key through the record's description.
  EXPECT_EQ(key_of<&Sample::colour>(kSample.desc()), "colour");
  EXPECT_EQ(key_of<&Sample::last>(kSample.desc()), "last");
  EXPECT_EQ(key_of<&Inner::path>(kInner.desc()), "path");
  // Same type and record shape, another record: a member is told apart from its neighbours.
  EXPECT_EQ(key_of<&Sample::name>(kSample.desc()), "name");
  // A member of another struct has no key in kSample, so the result is empty.
  EXPECT_FALSE(key_of<&Inner::path>(kSample.desc()));
}

TEST(RecordPartialRead, KeepsWhatReadsAndLeavesTheRestAtDefaults) {
  // A wrong type, a missing required key, an unknown key and a repeated key: none ends the read.
  auto p = read_partial(kSample, table({{"name", integer(3)},
                                        {"port", integer(9)},
                                        {"extra", str("x")},
                                        {"note", null()},
                                        {"tags", array({str("a"), integer(1)})},
                                        {"last", str("l")},
                                        {"last", str("again")}}));
  // name had the wrong type, so it stays unread at its empty default while the rest of the read
  // goes on.
  EXPECT_FALSE(p.has<&Sample::name>());
  EXPECT_EQ(p.value.name, "");
  EXPECT_TRUE(p.has<&Sample::port>());
  EXPECT_EQ(p.value.port, 9);
  EXPECT_TRUE(p.has<&Sample::note>());  // null stands for absent: read, and still empty
  EXPECT_FALSE(p.value.note);
  EXPECT_FALSE(p.has<&Sample::tags>());  // a list is taken whole or not at all
  EXPECT_TRUE(p.value.tags.empty());
  EXPECT_EQ(p.value.last, "l");  // the first of a repeated key
  EXPECT_FALSE(p.has<&Sample::inner>());
  // A member outside Sample is never reported as read.
  EXPECT_FALSE(p.has<&Inner::path>());

  // A string, null, and even an array read nothing, so read_partial takes no positional form:
  // present stays 0 and port keeps its default of 7.
  for (const Value& other : {str("x"), array({str("n")}), null()}) {
    auto none = read_partial(kSample, other);
    EXPECT_EQ(none.present, 0u);
    EXPECT_EQ(none.value.port, 7);
  }
}

TEST(RecordRead, ErrorsCarryTheInnermostSpanAndFallBackToKeyAndTable) {
  // Value span wins.
  Value doc = table({{"inner", at(table({{"on", at(str("x"), 20, 23)}}), 10, 30)}});
  // The innermost span wins: 20..23 beats the entry's 10..30 and the document's 0..40.
  auto r = read(kSample, at(doc, 0, 40));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().span, (Span{20, 23}));

  // A value without a span takes its key's span.
  Value keyed = table({});
  keyed.entries.push_back(Entry{"port", Span{5, 9}, str("x")});
  auto k = read(kSample, keyed);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().span, (Span{5, 9}));

  // A missing key points at its table, when the table has a span.
  auto m = read(kSample, at(table({}), 3, 8));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().span, (Span{3, 8}));

  // An undeclared key points at the key.
  Value undeclared = table({});
  undeclared.entries.push_back(Entry{"zz", Span{1, 3}, at(integer(1), 6, 7)});
  auto u = read(kSample, undeclared);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().span, (Span{1, 3}));
}

TEST(RecordRead, FieldFromNameMatchesExactly) {
  // path is the second declared field, so its index is 1.
  EXPECT_EQ(field_from_name(kInner.desc(), "path"), 1u);
  // Matching is exact: case, hyphen, trailing blank and empty text are all refused with the same
  // unknown-field text.
  for (std::string_view key : {"Path", "pa-th", "path ", ""}) {
    SCOPED_TRACE(key);
    auto r = field_from_name(kInner.desc(), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("unknown field `{}`, expected `on` or `path`", key));
  }
}

TEST(NameList, JoinsOneTwoAndMoreNames) {
  std::vector<std::string_view> names = {"a"};
  // One name stands alone, two are joined by "or", and three or more take the "one of" form with
  // commas.
  EXPECT_EQ(name_list(names), "`a`");
  names.push_back("b");
  EXPECT_EQ(name_list(names), "`a` or `b`");
  names.push_back("c");
  EXPECT_EQ(name_list(names), "one of `a`, `b`, `c`");
}

struct EnumCase {
  std::string_view name;
  Value input;
  std::string result;  // variant name, or the error message
};

TEST(EnumRead, AcceptsBothFormsAndRefusesEveryOtherShape) {
  const std::vector<EnumCase> cases = {
      {"string", str("light_blue"), "light_blue"},
      {"one-entry table, empty table", table({{"red", table({})}}), "red"},
      {"one-entry table, empty array", table({{"light_blue", array({})}}), "light_blue"},
      {"wrong case", str("Red"), "unknown variant `Red`, expected `red` or `light_blue`"},
      {"hyphen", str("light-blue"), "unknown variant `light-blue`, expected `red` or `light_blue`"},
      {"control bytes are escaped", str("r\x07"), "unknown variant `r\\u{7}`, expected `red` or `light_blue`"},
      {"unknown variant in table form", table({{"blue", table({})}}),
       "unknown variant `blue`, expected `red` or `light_blue`"},
      {"integer", integer(4), "wanted string or table"},
      {"boolean", boolean(true), "wanted string or table"},
      {"array", array({str("red")}), "wanted string or table"},
      {"date-time", datetime("1979-05-27"), "wanted string or table"},
      {"empty table", table({}), "wanted exactly 1 element, found 0 elements"},
      {"two entries", table({{"red", table({})}, {"light_blue", table({})}}),
       "wanted exactly 1 element, more than 1 element"},
      {"non-empty table value", table({{"red", table({{"x", integer(1)}})}}), "expected empty table"},
      {"non-empty array value", table({{"red", array({integer(1)})}}), "expected empty array"},
      {"integer value", table({{"red", integer(1)}}), "expected table, found integer"},
      {"string value", table({{"red", str("")}}), "expected table, found string"},
      {"float value", table({{"red", flt(1)}}), "expected table, found float"},
      {"boolean value", table({{"red", boolean(false)}}), "expected table, found boolean"},
      {"date-time value", table({{"red", datetime("07:00:00")}}), "expected table, found datetime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_colour(c.input);
    // A success is turned back into its name with enum_name, so each case compares a single
    // string.
    EXPECT_EQ(r ? std::string(enum_name(kColour, *r)) : r.error().message, c.result);
  }
}

struct IntCase {
  Value input;
  Result<std::uint64_t> (*read)(const Value&);
  std::string result;  // decimal value, or the error message
};

// Converts any integer reader's result to u64 so that every case fits one function-pointer type;
// errors pass through unchanged.
template <auto Reader>
Result<std::uint64_t> widen(const Value& v) {
  auto r = Reader(v);
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint64_t>(*r);
}

// Each reader accepts its own type's bounds and refuses the next value out, and 2^63 given as
// unsigned is out of range for i64.
TEST(IntegerRead, AcceptsExactlyTheRangeOfEachType) {
  const std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
  const std::vector<IntCase> cases = {
      {integer(0), &widen<&read_u16>, "0"},
      {integer(65535), &widen<&read_u16>, "65535"},
      {integer(65536), &widen<&read_u16>, "invalid value: integer `65536`, expected u16"},
      {integer(4294967295), &widen<&read_u32>, "4294967295"},
      {integer(4294967296), &widen<&read_u32>, "invalid value: integer `4294967296`, expected u32"},
      {integer(-1), &widen<&read_u32>, "invalid value: integer `-1`, expected u32"},
      {integer(i64_max), &widen<&read_u64>, "9223372036854775807"},
      {uinteger(std::numeric_limits<std::uint64_t>::max()), &widen<&read_u64>, "18446744073709551615"},
      {integer(std::numeric_limits<std::int64_t>::min()), &widen<&read_u64>,
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {integer(-5), &widen<&read_usize>, "invalid value: integer `-5`, expected usize"},
      {integer(i64_max), &widen<&read_usize>, "9223372036854775807"},
      {flt(2.5), &widen<&read_u64>, "invalid type: floating point `2.5`, expected u64"},
      {str("5s"), &widen<&read_u64>, "invalid type: string \"5s\", expected u64"},
      {boolean(true), &widen<&read_usize>, "invalid type: boolean `true`, expected usize"},
      {uinteger(std::uint64_t{1} << 63), &widen<&read_i64>, "invalid value: integer `9223372036854775808`, expected i64"},
      {str("1"), &widen<&read_i64>, "invalid type: string \"1\", expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto r = c.read(c.input);
    // A result is compared in decimal, and an error by its message.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message, c.result);
  }
  // The negative i64 is checked apart from the cases, since widening to u64 would lose its sign.
  auto neg = read_i64(integer(-7));
  ASSERT_TRUE(neg);
  EXPECT_EQ(*neg, -7);
}

TEST(MapRead, SortsByKeyAndPutsTheKeyInThePath) {
  // "ops" comes first in the input, but the result is ordered by key, so "dev" comes first.
  auto r = read_map<&read_list<&read_string>>(table({{"ops", array({str("a")})}, {"dev", array({})}}));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->begin()->first, "dev");
  auto bad = read_map<&read_list<&read_string>>(table({{"dev", str("a")}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: string \"a\", expected a sequence");
  // A fault inside an entry carries that entry's key as its path.
  EXPECT_EQ(bad.error().keys, std::vector<std::string>{"dev"});
  auto not_map = read_map<&read_string>(array({}));
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().message, "invalid type: sequence, expected a map");
}

using Shape = std::variant<std::string, Inner, std::vector<Inner>>;

TEST(UntaggedRead, TriesEachShapeInOrderAndReportsOneError) {
  auto read_shape = [](const Value& v) {
    // The shapes are tried in order: text, then a single Inner, then a list of Inner; the variant
    // index shows which one matched.
    return read_untagged<Shape, &read_string, &read_inner, &read_list<&read_inner>>(v, "Shape");
  };
  auto s = read_shape(str("x"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->index(), 0u);
  auto one = read_shape(table({{"path", str("/p")}}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->index(), 1u);
  auto list = read_shape(array({table({{"path", str("/a")}}), table({{"path", str("/b")}})}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->index(), 2u);
  EXPECT_EQ(std::get<2>(*list).size(), 2u);

  // The second and fourth inputs each come close to a shape, yet the error is always the one
  // generic message with no keys.
  for (const Value& bad : {integer(1), table({{"path", integer(1)}}), datetime("1979-05-27"),
                           at(array({table({}), table({{"path", str("/b")}})}), 4, 9)}) {
    auto r = read_shape(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum Shape");
    EXPECT_TRUE(r.error().keys.empty());
  }
  auto spanned = read_shape(at(integer(1), 4, 5));
  ASSERT_FALSE(spanned);
  // The span comes from the input value itself.
  EXPECT_EQ(spanned.error().span, (Span{4, 5}));
}

// The 100-character texts are read, and then the document is destroyed; the result must still hold
// equal text, so it keeps its own copies.
TEST(RecordRead, RecordOutlivesItsDocument) {
  Result<Sample> r;
  {
    auto doc = std::make_unique<Value>(table({{"name", str(std::string(100, 'n'))},
                                              {"note", str(std::string(100, 'o'))},
                                              {"inner", table({{"path", str(std::string(100, 'p'))}})},
                                              {"tags", array({str(std::string(100, 't'))})},
                                              {"last", str(std::string(100, 'l'))}}));
    r = read(kSample, *doc);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, std::string(100, 'n'));
  EXPECT_EQ(*r->note, std::string(100, 'o'));
  EXPECT_EQ(r->inner->path, std::string(100, 'p'));
  EXPECT_EQ(r->tags.front(), std::string(100, 't'));
  EXPECT_EQ(r->last, std::string(100, 'l'));
}

TEST(Durations, SaturateInsteadOfOverflowing) {
  using namespace std::chrono;
  EXPECT_EQ(saturating_millis(5000), milliseconds(5000));
  EXPECT_EQ(saturating_seconds(1800), seconds(1800));
  // Values near and at the top of u64 must saturate to positive durations that still convert to
  // nanoseconds.
  for (std::uint64_t huge : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(huge);
    const auto ms = saturating_millis(huge);
    const auto s = saturating_seconds(huge);
    EXPECT_GT(ms.count(), 0);
    EXPECT_GT(s.count(), 0);
    // Both still convert to nanoseconds, so a deadline built from them cannot wrap.
    EXPECT_LE(duration_cast<nanoseconds>(ms), nanoseconds::max());
    EXPECT_LE(duration_cast<nanoseconds>(s), nanoseconds::max());
    // For the seconds conversion, which multiplies by a billion, the count must also stay
    // positive.
    EXPECT_GT(duration_cast<nanoseconds>(s).count(), 0);
  }
}

}  // namespace
}  // namespace trovane::formats::record
