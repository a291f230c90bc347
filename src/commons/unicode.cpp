/*
 * Unicode helpers backed by ICU: lower-casing in the root locale, White_Space tests, trimming, and
 * IDNA conversion to ASCII. any_code_point and unicode_trim decode UTF-8 in place with ICU's U8
 * macros and skip or stop at invalid bytes. idna_to_ascii opens a UTS #46 converter for each call
 * and closes it before judging the result.
 */
#include "commons/unicode.hpp"

#include <unicode/locid.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace trovane::commons {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the mapping independent of any language, so no Turkish or Lithuanian
  // special cases apply.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool is_unicode_white_space(char32_t code_point) {
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

bool any_code_point(std::string_view text, bool (*test)(char32_t)) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // For an ill-formed sequence, U8_NEXT sets c negative and still advances past it, so invalid
    // bytes are skipped rather than passed to test.
    if (c >= 0 && test(static_cast<char32_t>(c))) return true;
  }
  return false;
}

bool contains_white_space(std::string_view text) { return any_code_point(text, is_unicode_white_space); }

std::string_view unicode_trim(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // The scan stops at the first code point that is either not white space or not valid UTF-8, so
    // an invalid byte is kept as content.
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // U8_PREV never steps below begin, so the two scans cannot cross. For an all-white-space text,
    // begin reaches length, this loop does not run, and the result is empty.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::string> idna_to_ascii(std::string_view lowered, std::string& error) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) {
    error = u_errorName(status);
    return std::nullopt;
  }
  // The first attempt guesses four output bytes per input byte plus 64. When that is too small,
  // ICU reports U_BUFFER_OVERFLOW_ERROR together with the needed length. The retry uses exactly
  // that size after resetting status and info, because ICU returns at once on a failing status.
  std::string out(lowered.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::int32_t length = uidna_nameToASCII_UTF8(idna, lowered.data(), static_cast<std::int32_t>(lowered.size()),
                                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(length), '\0');
    length = uidna_nameToASCII_UTF8(idna, lowered.data(), static_cast<std::int32_t>(lowered.size()), out.data(),
                                    static_cast<std::int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  if (U_FAILURE(status)) {
    error = u_errorName(status);
    return std::nullopt;
  }
  // These findings are dropped: empty labels, label and domain lengths, and hyphen placement are
  // not judged here. Any other bit, such as a bidi or joiner finding, rejects the name and is
  // reported in hex in error.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  const std::uint32_t errors = info.errors & ~ignored;
  if (errors != 0) {
    error = fmt::format("UTS #46 processing errors 0x{:x}", errors);
    return std::nullopt;
  }
  // The converter's length is the number of bytes written; resizing drops the unused tail of the
  // buffer.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace trovane::commons
