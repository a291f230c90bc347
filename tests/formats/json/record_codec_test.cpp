/*
 * Checks that a record codec writes a struct as a JSON object and reads it back. Each descriptor
 * ties a member pointer and key to a record reader and a JSON writer. write_record emits members
 * in declaration order and returns a value that tests false on success, or the key of the first
 * member whose writer reports an invalid value. Written text goes back through parse and
 * record::read with the codec's reader, so each case checks both directions. Lists and nested
 * records reuse a codec through read_list, write_list and the record value adapters.
 */
#include "formats/json/record_codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "formats/json/parser.hpp"
#include "formats/json/writer.hpp"
#include "formats/record/readers.hpp"

namespace trovane::formats::json {
namespace {

namespace record = formats::record;

// The member order matches kSample's declaration order, which is the key order in every written
// object.
struct Sample {
  std::optional<std::string> via;  // left out when absent
  std::string name;
  std::optional<std::uint64_t> port;  // null when absent
  std::optional<std::string> tag;     // left out when absent
};

// A text writer that refuses anything starting with '!', standing in for a check of the value.
Written write_checked(std::string& out, const std::string& text) {
  write_string(out, text);
  // The text is written before the verdict, so a refused value still leaves its bytes in out; the
  // later tests clear out before writing again.
  return text.starts_with('!') ? Written::Invalid : Written::Value;
}

// via and tag are wrapped in omit_when_absent, so an empty one drops its key entirely, while an
// empty port is written as null. Any '!' text in via, name or tag fails the write.
constexpr auto kSample = codec<Sample>(
    "struct Sample", {
                         omit_when_absent(optional<&Sample::via, &record::read_string, &write_checked>("via")),
                         required<&Sample::name, &record::read_string, &write_checked>("name"),
                         optional<&Sample::port, &record::read_u64, &write_u64>("port"),
                         omit_when_absent(optional<&Sample::tag, &record::read_string, &write_checked>("tag")),
                     });

TEST(JsonRecordCodec, WritesMembersInDeclaredOrderAndReadsBackTheSame) {
  struct Case {
    Sample value;
    std::string_view object;
  };
  // Third case: the newline in the name is escaped as \n, and a port of 0 is present, so it is
  // written as 0 rather than null.
  const Case cases[] = {
      {{"gw", "a", 80, "t"}, R"({"via":"gw","name":"a","port":80,"tag":"t"})"},
      // An absent member left out first and last: no stray comma either side.
      {{std::nullopt, "a", std::nullopt, std::nullopt}, R"({"name":"a","port":null})"},
      {{std::nullopt, "a\n", 0, "t"}, R"({"name":"a\n","port":0,"tag":"t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    std::string out;
    // False means no member's writer reported an invalid value.
    EXPECT_FALSE(write_record(out, kSample, c.value));
    EXPECT_EQ(out, c.object);

    auto tree = parse(out);
    ASSERT_TRUE(tree);
    // A null port and a missing via or tag must read back as nullopt for the field comparisons
    // below to pass.
    auto back = record::read(kSample.reader, *tree);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->via, c.value.via);
    EXPECT_EQ(back->name, c.value.name);
    EXPECT_EQ(back->port, c.value.port);
    EXPECT_EQ(back->tag, c.value.tag);
  }
}

TEST(JsonRecordCodec, MembersAfterAnotherMemberStartWithAComma) {
  std::string out = R"({"type":"x")";
  // The final true means a member already precedes these, so the first written member starts with
  // a comma. The writer adds no braces, which is why the test closes the object itself.
  EXPECT_FALSE(write_record_members(out, kSample, Sample{std::nullopt, "a", 1, std::nullopt}, true));
  out.push_back('}');
  EXPECT_EQ(out, R"({"type":"x","name":"a","port":1})");
}

TEST(JsonRecordCodec, NamesTheFirstMemberWithAnInvalidValue) {
  std::string out;
  // Both name and tag are invalid, and name is reported because it comes first in declaration
  // order. In the second call via is valid, so tag is the first failure.
  EXPECT_EQ(write_record(out, kSample, Sample{std::nullopt, "!a", 1, "!t"}), "name");
  out.clear();
  EXPECT_EQ(write_record(out, kSample, Sample{"ok", "a", 1, "!t"}), "tag");
}

struct Listing {
  std::string title;
  std::vector<Sample> items;
  std::vector<std::string> tags;
  std::optional<Sample> best;
};

// items and best nest kSample through the value adapters. best is optional without
// omit_when_absent, so an empty one is written as null.
constexpr auto kListing = codec<Listing>(
    "struct Listing",
    {
        required<&Listing::title, &record::read_string, &write_string>("title"),
        required<&Listing::items, &record::read_list<&read_record_value<kSample>>,
                 write_list<write_record_value<kSample>>>("items"),
        required<&Listing::tags, &record::read_list<&record::read_string>, write_list<&write_string>>("tags"),
        optional<&Listing::best, &read_record_value<kSample>, write_record_value<kSample>>("best"),
    });

// In C++, "q\\" is q followed by one backslash, and the JSON escapes it as q\\. Rather than
// comparing fields, each case writes the read-back value again and expects the same bytes.
TEST(JsonRecordCodec, WritesAndReadsListsAndNestedRecords) {
  struct Case {
    Listing value;
    std::string_view object;
  };
  const Case cases[] = {
      {{"t", {}, {}, std::nullopt}, R"({"title":"t","items":[],"tags":[],"best":null})"},
      {{"t", {{std::nullopt, "a", 1, std::nullopt}, {"v", "b", std::nullopt, "x"}}, {"p", "q\\"}, Sample{std::nullopt, "c", 2, std::nullopt}},
       R"({"title":"t","items":[{"name":"a","port":1},{"via":"v","name":"b","port":null,"tag":"x"}],)"
       R"("tags":["p","q\\"],"best":{"name":"c","port":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    std::string out;
    EXPECT_FALSE(write_record(out, kListing, c.value));
    EXPECT_EQ(out, c.object);
    auto tree = parse(out);
    ASSERT_TRUE(tree);
    auto back = record::read(kListing.reader, *tree);
    ASSERT_TRUE(back) << back.error().message;
    std::string again;
    EXPECT_FALSE(write_record(again, kListing, *back));
    EXPECT_EQ(again, out);
  }
}

// A failure inside a list element or a nested record is reported under the outer member's key
// alone, here items and best.
TEST(JsonRecordCodec, AnInvalidValueInsideAListOrNestedRecordMarksTheMember) {
  std::string out;
  EXPECT_EQ(write_record(out, kListing, Listing{"t", {{std::nullopt, "ok", 1, std::nullopt}, {std::nullopt, "!x", 1, std::nullopt}}, {}, std::nullopt}),
            "items");
  out.clear();
  EXPECT_EQ(write_record(out, kListing, Listing{"t", {}, {}, Sample{std::nullopt, "!b", 1, std::nullopt}}), "best");
}

}  // namespace
}  // namespace trovane::formats::json
