#include "commons/unicode.hpp"

#include <gtest/gtest.h>

namespace trovane::commons {
namespace {

TEST(UnicodeText, LowerCasesByTheFullUnicodeMapping) {
  struct Case {
    std::string_view text;
    std::string_view lower;
  };
  const Case cases[] = {
      {"WireGuard", "wireguard"},
      {"ΟΔΟΣ", "οδος"},           // capital sigma at the end of a word becomes the final sigma
      {"ΣΑΣ ΟΔΟΣ", "σας οδος"},
      {"İ", "i\xCC\x87"},          // one code point lower-cases to two
      {"ÀÉÎ", "àéî"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unicode_lower(c.text), c.lower);
  }
}

TEST(UnicodeText, TrimsWhiteSpaceByTheUnicodeProperty) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"  pool \t\n", "pool"},
      {"\u00A0\u2003pool\u3000", "pool"},  // no-break, em and ideographic spaces
      {"a b", "a b"},
      {" \u200B", "\u200B"},  // a zero-width space is not white space
      {" \t\n10.0.0.1\r\v\f", "10.0.0.1"},
      {"\u008510.0.0.1\u2029", "10.0.0.1"},  // next line and paragraph separator
      {"é", "é"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unicode_trim(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace trovane::commons
