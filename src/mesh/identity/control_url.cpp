/*
 * Reads a URL without a base, in the order the URL Standard's basic parser takes.
 * parse_url_or_error strips whitespace, reads the scheme, then skips the slashes. It cuts the
 * authority at the first slash, "?" or "#", drops any credentials, reads a port and passes the
 * host on. A special scheme's host goes to parse_special_host, which does percent-decoding, IDNA,
 * the legacy IPv4 spellings and IPv6. Any other scheme's host goes to parse_opaque_host.
 * split_path_query_fragment stores the path, query and fragment as written, and parse_url discards
 * the error text.
 */
#include "mesh/identity/control_url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "commons/crypto/hex.hpp"
#include "commons/net/ip_address.hpp"
#include "commons/unicode.hpp"

namespace trovane::mesh::identity {
namespace {

// The failures as the URL Standard's validation errors name them.
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
// Returned both for text that has no colon and for a scheme that starts with a non-letter or holds
// any character other than letters, digits, "+", "-" and ".".
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";

using HostResult = std::expected<std::string, std::string>;

// Only these schemes make a backslash count as a slash, skip any run of leading slashes and
// require a host.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_special(std::string_view scheme) {
  for (std::string_view s : kSpecialSchemes) {
    if (s == scheme) return true;
  }
  return false;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII-only lower-casing, independent of locale, so a scheme's non-ASCII bytes pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Code points no host may hold; a domain additionally refuses C0 controls, "%" and DEL.
bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

int hex_value(char c) { return commons::crypto::hex_digit_value(c); }

// A "%" followed by two hex digits becomes one byte, and anything else is copied as is. "a%41b"
// gives "aAb", while a lone "%" at the end or "%g1" stays literal.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The i + 2 < size test keeps a "%4" at the very end from reading past the text.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One part of an IPv4 host: decimal, octal with a leading 0, hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part, as in "1..2", is refused, which later makes the whole host an invalid IPv4
  // address.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves an empty digit string, so the loop never runs and the part reads as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Once past 2^32 - 1 the value is pinned to 2^32, which is at least every limit
    // parse_ipv4_host applies. A huge part is therefore refused there instead of overflowing here.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // large enough to refuse, small enough not to wrap
  }
  return value;
}

// Always yields at least one part. "a..b" gives "a", "", "b", and a trailing dot gives a trailing
// empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a domain must be read as IPv4. One trailing empty part (a final dot) is ignored
// unless it is the only part. Then the last part counts as a number if it is all digits or parses
// as ipv4_number. "example.0x1f" is a number, and "example.com" is not, because 'c' is not a
// decimal digit.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4_host(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Five or more parts cannot be an IPv4 address; the caller reports this as "invalid IPv4
  // address".
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // Holds 1 to 4 numbers here, so the last may use 32, 24, 16 or 8 bits.
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return commons::net::IpAddress::v4(static_cast<std::uint32_t>(address)).to_string();
}

// The text must end in "]"; what lies between the brackets goes to the shared IPv6 parser, and the
// result is put back in brackets in that address type's serialised form.
HostResult parse_ipv6_host(std::string_view host) {
  if (host.size() < 2 || host.back() != ']') return std::unexpected(std::string(kInvalidIpv6));
  auto bits = commons::net::parse_ipv6(host.substr(1, host.size() - 2));
  if (!bits) return std::unexpected(std::string(kInvalidIpv6));
  return "[" + commons::net::IpAddress::v6(*bits).to_string() + "]";
}

// The host of a special scheme: an IPv6 address, an IPv4 address in any of its legacy spellings,
// or a domain after IDNA processing.
HostResult parse_special_host(std::string_view text) {
  // The bracket test comes before percent-decoding, so an IPv6 host is never decoded.
  if (text.starts_with('[')) return parse_ipv6_host(text);
  const std::string decoded = percent_decode(text);
  std::string error;
  // Percent-decoding comes first, so escaped bytes are mapped by IDNA too. Every IDNA failure
  // reports the same fixed message.
  auto ascii = commons::idna_to_ascii(decoded, error);
  if (!ascii) return std::unexpected(std::string("invalid international domain name"));
  if (ascii->empty()) return std::unexpected(std::string(kEmptyHost));
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::unexpected(std::string(kInvalidDomainCharacter));
  }
  // A domain whose last label is numeric must be a valid IPv4 address. "host.1" is therefore
  // refused instead of being kept as a name.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4_host(*ascii);
    if (!address) return std::unexpected(std::string("invalid IPv4 address"));
    return std::move(*address);
  }
  return std::move(*ascii);
}

// A non-special scheme's host is kept as written, with no decoding or lower-casing. Only the
// forbidden host bytes are refused, so "%" and control bytes other than those listed pass.
HostResult parse_opaque_host(std::string_view text) {
  if (text.starts_with('[')) return parse_ipv6_host(text);
  for (char c : text) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::unexpected(std::string(kInvalidDomainCharacter));
  }
  return std::string(text);
}

// What follows the authority: the path up to "?" or "#", then the query and the fragment.
void split_path_query_fragment(std::string_view rest, ParsedUrl& url) {
  // The fragment is cut first, so a "?" after "#" stays in the fragment. "/p#a?b" gives path "/p",
  // fragment "a?b" and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto url = parse_url_or_error(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

// Each early return carries one of the fixed messages or a host parser's message. The trimmed text
// is copied once to drop embedded tabs and line breaks, and every later step works on views of
// that copy.
std::expected<ParsedUrl, std::string> parse_url_or_error(std::string_view raw) {
  const auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go wherever they are.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  if (input.empty() || !is_alpha(input[0])) return fail(kRelativeWithoutBase);
  std::size_t colon = 1;
  while (colon < input.size() && input[colon] != ':') {
    const char c = input[colon];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return fail(kRelativeWithoutBase);
    ++colon;
  }
  // Reaching the end without a colon means the text has no scheme, for example "example.com".
  if (colon == input.size()) return fail(kRelativeWithoutBase);  // no scheme and no base URL to lean on
  ParsedUrl url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme.push_back(lower(input[i]));
  std::string_view rest = std::string_view(input).substr(colon + 1);

  const bool special = is_special(url.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    // The file scheme and non-special schemes have an authority only after exactly two slashes.
    rest.remove_prefix(2);
  } else {
    // With no authority the host stays absent, so "mailto:x" gives path "x" and no host at all.
    split_path_query_fragment(rest, url);  // a path without an authority
    return url;
  }

  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  split_path_query_fragment(rest.substr(end), url);
  // Backslashes in a special scheme's path are stored as slashes; the query and fragment keep
  // theirs.
  if (special) std::replace(url.path.begin(), url.path.end(), '\\', '/');
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail(kEmptyHost);
  }
  // A colon inside brackets belongs to an IPv6 address, not to a port.
  bool in_brackets = false;
  std::size_t port_start = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_start = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_start);
  if (port_start != std::string_view::npos) {
    if (host_text.empty()) return fail(kEmptyHost);
    const std::string_view port_text = authority.substr(port_start + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return fail("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps the value within 32 bits. Leading zeros are allowed, so
      // "0080" is port 80, and "65536" fails at its last digit.
      if (port > 65535) return fail("invalid port number");
    }
    if (!port_text.empty()) url.port = static_cast<std::uint16_t>(port);
  }

  // A file URL may have an empty host, and a host of "localhost" is stored as empty.
  if (url.scheme == "file") {
    if (host_text.empty()) {
      url.host = "";
      return url;
    }
    auto host = parse_special_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host = *host == "localhost" ? "" : *host;
    return url;
  }
  // Non-special schemes may have an empty host, which parse_opaque_host returns as an empty
  // string.
  if (special && host_text.empty()) return fail(kEmptyHost);
  auto host = special ? parse_special_host(host_text) : parse_opaque_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  return url;
}

}  // namespace trovane::mesh::identity
