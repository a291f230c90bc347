/*
 * Tests the escaping used when untrusted bytes go into log text, and the wording of
 * operating-system error messages.
 */
#include "commons/text.hpp"

#include <gtest/gtest.h>

#include "commons/os_error.hpp"

namespace trovane::commons {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string_view input;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"5s", R"("5s")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string_view("nul\0byte", 8), R"("nul\0byte")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"caf\xc3\xa9 \xce\x9f", "\"caf\xc3\xa9 \xce\x9f\""},
      {"rtl\xe2\x80\xaeoverride", R"("rtl\u{202e}override")"},
      {"bad\xff utf8", R"("bad\xFF utf8")"},
      {"\x80\x05", R"("\x80\u{5}")"},
      {"it's", R"("it's")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(debug_quote(c.input), c.quoted);
  }
}

TEST(BytesToLogString, GivesUtf8AsTextAndOtherBytesAsTheirCount) {
  EXPECT_EQ(bytes_to_log_string("trovane-mesh-control/1"), "trovane-mesh-control/1");
  EXPECT_EQ(bytes_to_log_string(""), "");
  EXPECT_EQ(bytes_to_log_string("h\xc3\xa9"), "h\xc3\xa9");
  // A single invalid byte makes the whole value binary, and it is then reported only by its byte
  // count.
  EXPECT_EQ(bytes_to_log_string(std::string_view("h2\xff\x00", 4)), "<binary 4 bytes>");
  // A lead byte with no continuation byte fails UTF-8 validation in the same way.
  EXPECT_EQ(bytes_to_log_string("\xc3"), "<binary 1 bytes>") << "a cut sequence is not text";
}

TEST(OsErrorText, AppendsTheErrorNumber) {
  // The platform's description for the number is followed by "(os error N)". io_error_text
  // produces the same form from a std::error_code.
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
}

}  // namespace
}  // namespace trovane::commons
