/*
 * Converts IP addresses between text and a big-endian integer. parse_ipv6 splits its text at "::"
 * into head and tail groups read by read_groups, hands a trailing dotted quad to parse_ipv4, and
 * shifts the pieces together. parse_ip_address tries IPv4 first, then IPv6. The formatters go the
 * other way through the two append helpers, and format_decimal writes any 128-bit value.
 */
#include "commons/net/ip_address.hpp"

#include <algorithm>

#include "commons/crypto/hex.hpp"
#include "commons/hex_digits.hpp"

namespace trovane::commons::net {
namespace {

// Colon-separated groups of one to four hex digits; an empty text is zero groups.
// Returns the number of groups, or -1 on a syntax fault or when more than `limit` are present.
int read_groups(std::string_view text, std::uint16_t* out, int limit) {
  if (text.empty()) return 0;
  int count = 0;
  std::size_t i = 0;
  while (true) {
    // Checked before each group, so a limit of 0 refuses any non-empty text and a ninth group is
    // refused before it is read.
    if (count == limit) return -1;
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] != ':') {
      const int d = crypto::hex_digit_value(text[i]);
      if (d < 0 || digits == 4) return -1;
      value = value * 16 + static_cast<unsigned>(d);
      ++digits;
      ++i;
    }
    // This also refuses a second "::", because the tail side then holds an empty group between two
    // colons.
    if (digits == 0) return -1;
    out[count++] = static_cast<std::uint16_t>(value);
    if (i == text.size()) return count;
    ++i;  // the ':' separator; a trailing one leaves an empty group and fails above
  }
}

// Leading zeros are dropped but the last digit is always written: 0 gives "0" and 0x0db8 gives
// "db8".
void append_hex_group(std::string& out, unsigned group) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (group >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(kHexDigits[d]);
      started = true;
    }
  }
}

void append_ipv4(std::string& out, std::uint32_t bits) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) out.push_back('.');
    const unsigned octet = (bits >> (24 - 8 * i)) & 0xFF;
    // The hundreds and tens digits appear only when the octet reaches them, so 7 gives "7" and 105
    // gives "105", with its middle zero kept.
    if (octet >= 100) out.push_back(static_cast<char>('0' + octet / 100));
    if (octet >= 10) out.push_back(static_cast<char>('0' + octet / 10 % 10));
    out.push_back(static_cast<char>('0' + octet % 10));
  }
}

}  // namespace

IpAddress IpAddress::v6_from_bytes(const std::uint8_t (&bytes)[16]) {
  Uint128 value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return v6(value);
}

void IpAddress::v6_bytes(std::uint8_t (&out)[16]) const {
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(value_ >> (8 * (15 - i)));
}

std::string IpAddress::to_string() const {
  return is_v4() ? format_ipv4(v4_bits()) : format_ipv6(value_);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t bits = 0;
  std::size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet != 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    // At most three digits are taken per octet, so in "1234.0.0.0" the fourth digit fails the '.'
    // test of the next octet.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    // "0" passes but "01" and "00" fail, and a three-digit value such as 300 fails the 255 check.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bits = (bits << 8) | value;
  }
  if (i != text.size()) return std::nullopt;
  return bits;
}

std::optional<Uint128> parse_ipv6(std::string_view text) {
  const std::size_t last_colon = text.rfind(':');
  if (last_colon == std::string_view::npos) return std::nullopt;

  // A dotted quad can only be the last element; it fills the last two groups.
  std::optional<std::uint32_t> embedded;
  std::string_view body = text;
  if (text.find('.', last_colon) != std::string_view::npos) {
    embedded = parse_ipv4(text.substr(last_colon + 1));
    if (!embedded) return std::nullopt;
    body = text.substr(0, last_colon + 1);
    // Keep a "::" that precedes the quad; drop the single separator otherwise.
    if (!body.ends_with("::")) body.remove_suffix(1);
  }
  const int needed = embedded ? 6 : 8;

  std::uint16_t head[8] = {};
  std::uint16_t tail[8] = {};
  int head_count = 0;
  int tail_count = 0;
  const std::size_t gap = body.find("::");
  if (gap == std::string_view::npos) {
    head_count = read_groups(body, head, needed);
    if (head_count != needed) return std::nullopt;
  } else {
    // "::" stands for at least one zero group.
    head_count = read_groups(body.substr(0, gap), head, needed - 1);
    if (head_count < 0) return std::nullopt;
    // The tail may use only what the head and one zero group leave over, so "1:2:3:4:5:6:7::"
    // passes with an empty tail but "1:2:3:4:5:6:7::8" fails.
    tail_count = read_groups(body.substr(gap + 2), tail, needed - 1 - head_count);
    if (tail_count < 0) return std::nullopt;
  }

  Uint128 value = 0;
  for (int i = 0; i < head_count; ++i) value = (value << 16) | head[i];
  // These are the zero groups that "::" stands for: "2001:db8::1" has 2 head groups and 1 tail
  // group, so 5 zero groups go between them.
  for (int i = head_count + tail_count; i < needed; ++i) value <<= 16;
  for (int i = 0; i < tail_count; ++i) value = (value << 16) | tail[i];
  if (embedded) value = (value << 32) | *embedded;
  return value;
}

std::expected<IpAddress, AddressParseError> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return IpAddress::v4(*v4);
  if (auto v6 = parse_ipv6(text)) return IpAddress::v6(*v6);
  return std::unexpected(AddressParseError{});
}

std::string format_ipv4(std::uint32_t bits) {
  std::string out;
  out.reserve(15);
  append_ipv4(out, bits);
  return out;
}

std::string format_ipv6(Uint128 bits) {
  std::string out;
  out.reserve(39);
  // When the top 96 bits equal 0xFFFF, the value lies in ::ffff:0:0/96 and its last 32 bits are
  // written as a dotted quad.
  if ((bits >> 32) == 0xFFFF) {
    out = "::ffff:";
    append_ipv4(out, static_cast<std::uint32_t>(bits));
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bits >> (16 * (7 - i))) & 0xFFFF;

  // Longest run of zero groups, the first one on a tie; a single zero group is not compressed.
  int best_start = -1;
  // Because the length starts at 1 and the test is a strict `>`, only runs of two or more win, and
  // a later run of equal length never displaces an earlier one.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }

  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon is written before the first group or right after "::": for 1:0:0:0:0:0:0:2 the run
    // starts at 1 with length 6, which gives "1::2".
    if (i != 0 && i != best_start + best_len) out.push_back(':');
    append_hex_group(out, groups[i]);
  }
  return out;
}

std::string format_decimal(Uint128 value) {
  // Forty bytes hold the 39 digits of the largest 128-bit value, and the digits fill the buffer
  // from its end backwards.
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, end);
}

}  // namespace trovane::commons::net
