/*
 * Tests Key, a table key held inline or on the heap. Reading, copying, moving, assigning and
 * comparing a Key must all give the same results as the std::string it was built from.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "formats/value.hpp"

namespace trovane::formats {
namespace {

// Texts on both sides of the inline limit (30 bytes), the empty key and one with a NUL inside.
const std::vector<std::string>& key_texts() {
  // Sizes 30 and 31 sit on either side of the limit, and 300 is well past it. The embedded NUL
  // checks that the full length is kept rather than cut at the first zero byte.
  static const std::vector<std::string> texts = {
      "", "a", std::string("nul\0inside", 10), std::string(30, 'i'), std::string(31, 'h'), std::string(300, 'l'),
  };
  return texts;
}

TEST(TableKey, KeepsItsTextWhetherInlineOrOnTheHeap) {
  for (const std::string& text : key_texts()) {
    SCOPED_TRACE(text.size());
    const Key key(text);
    EXPECT_EQ(key.view(), text);
    EXPECT_EQ(key.size(), text.size());
    EXPECT_EQ(std::string(key), text);

    Key copy(key);
    EXPECT_EQ(copy, key);
    Key moved(std::move(copy));
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from key is empty and still usable
    copy = moved;
    EXPECT_EQ(copy.view(), text);
    copy = copy;  // NOLINT: self-assignment keeps the text
    EXPECT_EQ(copy.view(), text);
  }
}

TEST(TableKey, AssignmentCrossesBetweenInlineAndHeap) {
  for (const std::string& from : key_texts()) {
    // Every pair of sample texts is tried, so move- and copy-assignment run in all four
    // inline/heap directions.
    for (const std::string& to : key_texts()) {
      Key key(from);
      key = Key(to);
      EXPECT_EQ(key.view(), to) << from.size() << " -> " << to.size();
      Key other(from);
      other = key;
      EXPECT_EQ(other.view(), to) << from.size() << " -> " << to.size();
    }
  }
}

TEST(TableKey, ComparesAndJoinsLikeItsText) {
  const Key key(std::string(40, 'k'));
  EXPECT_EQ(key, std::string(40, 'k'));
  EXPECT_NE(key, std::string(39, 'k'));
  EXPECT_EQ(Key("b"), "b");
  EXPECT_EQ(Key("b"), std::string_view("b"));
  // Order follows the bytes, not the length or the storage: a one-byte inline key sorts before a
  // 31-byte heap one, and NUL sorts before 0x01.
  EXPECT_LT(Key("a"), Key(std::string(31, 'b')));
  EXPECT_LT(Key(std::string("a\0", 2)), Key("a\x01"));
  EXPECT_EQ(std::string("x.") + Key("y"), "x.y");
  EXPECT_EQ("x." + Key(std::string(31, 'y')), "x." + std::string(31, 'y'));
}

}  // namespace
}  // namespace trovane::formats
