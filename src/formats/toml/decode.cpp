/*
 * Turns checked key parts and string nodes back into their text by cutting off the quotes or
 * triple quotes. Only text that the parser marked as holding a backslash goes through escape
 * translation, so plain strings are copied once and plain keys come back as views without copying.
 * Keys for messages are written back bare or in quotes.
 */
#include "formats/toml/decode.hpp"

#include <cstdint>

#include "commons/crypto/hex.hpp"
#include "commons/text.hpp"
#include "formats/utf8_append.hpp"

namespace trovane::formats::toml::detail {
namespace {

// Escapes were validated by the parser; this only translates them.
void decode_basic(std::string_view in, bool multiline, std::string& out) {
  // Copies each run between backslashes whole and translates one escape per turn, leaving i just
  // past the bytes that escape used.
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t slash = in.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(in.substr(i));
      return;
    }
    out.append(in.substr(i, slash - i));
    char e = in[slash + 1];
    i = slash + 2;
    if (multiline && (e == ' ' || e == '\t' || e == '\r' || e == '\n')) {
      // A line-ending backslash swallows the line break and all white space that follows.
      i = slash + 1;
      while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\r' || in[i] == '\n')) ++i;
      continue;
    }
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        std::size_t digits = e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          cp = cp * 16 + static_cast<unsigned>(commons::crypto::hex_digit_value(in[i + k]));
        }
        append_utf8(out, cp);
        i += digits;
        break;
      }
      default: break;
    }
  }
}

// A line break directly after the opening triple quote is not part of the string; CRLF is tested
// first so that both of its bytes go.
std::string_view strip_first_newline(std::string_view body) {
  if (body.starts_with("\r\n")) return body.substr(2);
  if (body.starts_with('\n')) return body.substr(1);
  return body;
}

// True only for a non-empty run of ASCII letters, digits, underscores and hyphens, so an empty key
// is always shown in quotes.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (!bare) return false;
  }
  return true;
}

}  // namespace

// A bare part is returned as it stands, and a quoted part loses one quote at each end. Only an
// escaped part is decoded into scratch, and the view then points into scratch, so it lasts only
// until scratch is next reused.
std::string_view key_view(std::string_view src, const KeyPart& part, std::string& scratch) {
  std::string_view raw = src.substr(part.range.begin, part.range.size());
  if (part.style == KeyStyle::Bare) return raw;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (!part.escaped) return inner;
  scratch.clear();
  decode_basic(inner, false, scratch);
  return scratch;
}

// Single-line strings drop one delimiter at each end and multiline ones drop three, then the
// leading line break; any non-string kind gives an empty string.
std::string string_value(std::string_view src, const Node& node) {
  std::string_view raw = src.substr(node.range.begin, node.range.size());
  std::string out;
  switch (node.kind) {
    case NodeKind::BasicString:
    case NodeKind::LiteralString: {
      std::string_view inner = raw.substr(1, raw.size() - 2);
      if (node.escaped) {
        out.reserve(inner.size());
        decode_basic(inner, false, out);
      } else {
        out.assign(inner);
      }
      break;
    }
    case NodeKind::MultilineBasicString:
    case NodeKind::MultilineLiteralString: {
      std::string_view inner = strip_first_newline(raw.substr(3, raw.size() - 6));
      if (node.escaped) {
        out.reserve(inner.size());
        decode_basic(inner, true, out);
      } else {
        out.assign(inner);
      }
      break;
    }
    default: break;
  }
  return out;
}

void append_display_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out.append(key);
    return;
  }
  out += '"';
  out += commons::debug_escape(key);
  out += '"';
}

}  // namespace trovane::formats::toml::detail
