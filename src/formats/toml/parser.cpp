/*
 * Reads TOML text into a flat Document of items and checks its syntax. Each item is a blank or
 * comment line, a table header or a key/value line, and every item holds byte ranges into the
 * source. A single cursor `p_` moves forward through the text. Each finished item is stored in the
 * document and handed to the Builder, which checks the rules between tables and keys and assembles
 * the Value. Arrays and inline tables gather their children on pending stacks and copy them into
 * the document side by side when they close, so the parent node needs only a first index and a
 * count. `parse` keeps every item, `parse_value` drops each one once the builder has it, and
 * `to_value` replays a kept document through a fresh builder.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "formats/toml/builder.hpp"
#include "formats/toml/decode.hpp"
#include "formats/toml/document.hpp"
#include "commons/utf8_sequence.hpp"

namespace trovane::formats::toml {
namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr std::size_t kMaxNesting = 128;
// Caps the dotted parts of a single key; `key` fails at the start of the part that goes over.
constexpr std::uint32_t kMaxKeyParts = 128;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The characters of a bare key; `-` and digits count too, so `1-2` is a valid bare key.
bool is_bare(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}
// Everything `number` takes in one greedy run before checking it. Letters are included so that
// `inf`, `0x1F` and `1e5` are read whole, and a stray letter makes the whole run invalid instead
// of ending the value early.
bool is_number_char(int c) { return is_bare(c) || c == '+' || c == '.'; }

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must already be in 1..12; `datetime` checks it before the call.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Packs the first child index into the low 32 bits and the count into the high 32, e.g. first 5,
// count 3 gives 0x0000000300000005.
std::uint64_t children_payload(std::uint32_t first, std::uint32_t count) {
  return static_cast<std::uint64_t>(first) | (static_cast<std::uint64_t>(count) << 32);
}

}  // namespace

// Float nodes keep the double's bit pattern in `payload`, as `number` stores it with `bit_cast`.
double Node::floating() const { return std::bit_cast<double>(payload); }

// Reads the text item by item. With a builder, each item is handed over as soon as it is
// complete; without keeping the tree, the item's nodes are dropped right after, so reading a
// large configuration never holds its whole syntax tree.
class Parser {
 public:
  // `keep` decides whether items and their nodes stay in `doc` after each one is handed to the
  // builder.
  Parser(std::string_view src, Document& doc, detail::Builder& builder, bool keep)
      : s_(src), doc_(doc), builder_(builder), keep_(keep) {}

  bool run();
  const ParseError& error() const { return error_; }

 private:
  // Returns -1 past the end, so any lookahead such as `at(p_ + 2)` is bounds-safe and never equals
  // a character.
  int at(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : -1; }
  // Clamps both ends to the text, so an error span never leaves it. A length of 0 gives an empty
  // span, which is used when the problem is a missing token at a line end.
  bool fail(std::string message, std::size_t at, std::size_t length = 1) {
    at = std::min(at, s_.size());
    error_ = ParseError{std::move(message), Span{at, std::min(at + length, s_.size())}};
    return false;
  }
  // Narrowing is sound because `run` refuses texts of 4 GiB or more before any range is made.
  Range range(std::size_t begin, std::size_t end) const {
    return Range{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
  }
  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  std::size_t utf8_length(std::size_t i) const;
  bool scan_text_byte(std::string_view what);
  bool comment(Range& out);
  bool end_of_line(Item& item, std::string_view after);
  bool emit(Item& item);
  bool header(Item& item);
  bool key_value(Item& item);
  bool key(Key& out);
  bool key_part(KeyPart& out);
  bool value(Node& out);
  bool basic_string(Node& out);
  bool multiline_string(Node& out, char quote);
  bool literal_string(Node& out);
  bool escape();
  bool number(Node& out);
  bool datetime(Node& out);
  bool time(std::size_t& q);
  bool two_digits(std::size_t at, int& out) const;
  bool array(Node& out);
  bool inline_table(Node& out);
  bool array_space();

  std::string_view s_;
  std::size_t p_ = 0;
  Document& doc_;
  detail::Builder& builder_;
  bool keep_;
  std::size_t depth_ = 0;
  std::vector<Node> pending_nodes_;
  std::vector<Member> pending_members_;
  std::string digits_;
  ParseError error_;
};

// A length of 0 means the bytes at `i` are not well-formed UTF-8.
std::size_t Parser::utf8_length(std::size_t i) const { return commons::utf8_sequence(s_.data(), s_.size(), i).length; }

// One character of a string or comment that is neither a delimiter nor an escape: control
// characters other than tab are refused, non-ASCII must be well-formed UTF-8.
bool Parser::scan_text_byte(std::string_view what) {
  int c = at(p_);
  // Multi-byte sequences are skipped whole, so a continuation byte is never seen as a delimiter.
  if (c >= 0x80) {
    std::size_t n = utf8_length(p_);
    if (n == 0) return fail("invalid UTF-8 in " + std::string(what), p_);
    p_ += n;
    return true;
  }
  if ((c < 0x20 && c != '\t') || c == 0x7F) {
    return fail("control character in " + std::string(what), p_);
  }
  ++p_;
  return true;
}

// Called with `p_` on `#`. It stops before the line break so `end_of_line` can consume it, which
// keeps the break out of the comment's range. A lone CR is not a break here and is refused as a
// control character.
bool Parser::comment(Range& out) {
  std::size_t start = p_;
  ++p_;
  for (;;) {
    int c = at(p_);
    if (c == -1 || c == '\n') break;
    if (c == '\r' && at(p_ + 1) == '\n') break;
    if (!scan_text_byte("comment")) return false;
  }
  out = range(start, p_);
  return true;
}

// `after` only names the preceding token in the error message. Reaching the end of the text counts
// as a valid line end.
bool Parser::end_of_line(Item& item, std::string_view after) {
  skip_ws();
  if (at(p_) == '#' && !comment(item.comment)) return false;
  int c = at(p_);
  if (c == -1) return true;
  if (c == '\n') {
    ++p_;
    return true;
  }
  if (c == '\r' && at(p_ + 1) == '\n') {
    p_ += 2;
    return true;
  }
  if (c == '\r') return fail("carriage return not followed by a line feed", p_);
  return fail("expected a line break or a comment after " + std::string(after), p_);
}

// The builder gets the stored copy, not `item`. When the tree is not kept, every array is cleared,
// so the node, part and member indices of the next item start again from zero.
bool Parser::emit(Item& item) {
  doc_.items_.push_back(item);
  if (!builder_.add(doc_.items_.back())) {
    error_ = builder_.error();
    return false;
  }
  if (!keep_) {
    doc_.items_.clear();
    doc_.nodes_.clear();
    doc_.key_parts_.clear();
    doc_.members_.clear();
  }
  return true;
}

// Each pass consumes exactly one line and its break. `start` is taken before leading white space,
// so item ranges tile the text with no gaps and `render` can rebuild it byte for byte.
bool Parser::run() {
  if (s_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return fail("document too large (4 GiB or more)", 0, 0);
  }
  // A leading byte order mark becomes an item of its own, so it survives `render`.
  if (s_.starts_with("\xEF\xBB\xBF")) {
    Item bom;
    bom.range = range(0, 3);
    p_ = 3;
    if (!emit(bom)) return false;
  }
  while (p_ < s_.size()) {
    std::size_t start = p_;
    Item item;
    skip_ws();
    int c = at(p_);
    bool ok = false;
    // Also covers white space alone at the very end of the text (c == -1), which becomes a final
    // blank item.
    if (c == '#' || c == '\n' || c == '\r' || c == -1) {
      ok = end_of_line(item, "white space");
    } else if (c == '[') {
      ok = header(item);
    } else {
      ok = key_value(item);
    }
    if (!ok) return false;
    item.range = range(start, p_);
    if (!emit(item)) return false;
  }
  return true;
}

// `[[` must be adjacent to count as an array-of-tables header. In `[ [a] ]` the second bracket
// reaches `key` and is refused. `item.header` spans the brackets only, not the indentation or
// comment.
bool Parser::header(Item& item) {
  std::size_t start = p_;
  bool aot = at(p_ + 1) == '[';
  p_ += aot ? 2 : 1;
  skip_ws();
  if (!key(item.key)) return false;
  skip_ws();
  if (aot) {
    if (at(p_) != ']' || at(p_ + 1) != ']') {
      // When a single `]` is present, the error points just past it, at the place the second one
      // should be.
      return fail("expected `]]` to close the array-of-tables header", at(p_) == ']' ? p_ + 1 : p_);
    }
    p_ += 2;
  } else {
    if (at(p_) != ']') return fail("expected `]` to close the table header", p_);
    ++p_;
  }
  item.kind = aot ? ItemKind::ArrayOfTables : ItemKind::Table;
  item.header = range(start, p_);
  return end_of_line(item, "the table header");
}

bool Parser::key_value(Item& item) {
  item.kind = ItemKind::KeyValue;
  if (!key(item.key)) return false;
  skip_ws();
  if (at(p_) != '=') return fail("expected `=` after the key", p_);
  ++p_;
  skip_ws();
  Node n;
  if (!value(n)) return false;
  // Nested arrays have already appended their elements, so this top-level value gets the last
  // index in `nodes_`.
  item.value = static_cast<std::uint32_t>(doc_.nodes_.size());
  doc_.nodes_.push_back(n);
  return end_of_line(item, "the value");
}

// White space is allowed around dots (`a . b`). `end` records where the last part ended, and `p_`
// is moved back there, so trailing white space is neither in the key's range nor consumed.
bool Parser::key(Key& out) {
  out.first_part = static_cast<std::uint32_t>(doc_.key_parts_.size());
  out.part_count = 0;
  std::size_t start = p_;
  std::size_t end = p_;
  for (;;) {
    KeyPart part;
    if (!key_part(part)) return false;
    if (++out.part_count > kMaxKeyParts) return fail("key has too many parts", part.range.begin);
    doc_.key_parts_.push_back(part);
    end = p_;
    skip_ws();
    if (at(p_) != '.') {
      p_ = end;
      break;
    }
    ++p_;
    skip_ws();
  }
  out.range = range(start, end);
  return true;
}

bool Parser::key_part(KeyPart& out) {
  std::size_t start = p_;
  int c = at(p_);
  // Quoted parts reuse the string scanners, and the part's range includes the quotes. A triple
  // quote is refused first, before it could be read as an empty string.
  if (c == '"' || c == '\'') {
    if (at(p_ + 1) == c && at(p_ + 2) == c) return fail("a multi-line string cannot be a key", p_, 3);
    Node n;
    if (c == '"' ? !basic_string(n) : !literal_string(n)) return false;
    out.style = c == '"' ? KeyStyle::Basic : KeyStyle::Literal;
    out.escaped = n.escaped;
    out.range = n.range;
    return true;
  }
  while (is_bare(at(p_))) ++p_;
  if (p_ == start) {
    // At a line end the span is empty, because there is no character to point at.
    if (c == -1 || c == '\n' || c == '\r') return fail("expected a key", p_, 0);
    return fail("expected a key", p_);
  }
  out.style = KeyStyle::Bare;
  out.range = range(start, p_);
  return true;
}

bool Parser::value(Node& out) {
  int c = at(p_);
  switch (c) {
    case '"':
      if (at(p_ + 1) == '"' && at(p_ + 2) == '"') return multiline_string(out, '"');
      return basic_string(out);
    case '\'':
      if (at(p_ + 1) == '\'' && at(p_ + 2) == '\'') return multiline_string(out, '\'');
      return literal_string(out);
    case '[': return array(out);
    case '{': return inline_table(out);
    case 't':
      // Only the prefix is compared, so `trueish` yields `true` here, and then `end_of_line`
      // rejects the leftover `ish`.
      if (s_.substr(p_, 4) == "true") {
        out = Node{NodeKind::Boolean, false, range(p_, p_ + 4), 1};
        p_ += 4;
        return true;
      }
      break;
    case 'f':
      if (s_.substr(p_, 5) == "false") {
        out = Node{NodeKind::Boolean, false, range(p_, p_ + 5), 0};
        p_ += 5;
        return true;
      }
      break;
    default:
      if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
        // Two leading digits followed by either two more digits and `-` (`1979-05-27`) or a `:` in
        // third place (`07:32:00`) start a date or time. Anything else, such as `1979` alone, is a
        // number.
        if (is_digit(c) && is_digit(at(p_ + 1))) {
          if (is_digit(at(p_ + 2)) && is_digit(at(p_ + 3)) && at(p_ + 4) == '-') return datetime(out);
          if (at(p_ + 2) == ':') return datetime(out);
        }
        return number(out);
      }
  }
  if (c == -1 || c == '\n' || c == '\r') return fail("expected a value", p_, 0);
  return fail("expected a value", p_);
}

bool Parser::escape() {
  std::size_t start = p_;
  int e = at(p_ + 1);
  switch (e) {
    case 'b': case 't': case 'n': case 'f': case 'r': case '"': case '\\':
      p_ += 2;
      return true;
    case 'u':
    case 'U': {
      std::size_t digits = e == 'u' ? 4 : 8;
      std::uint32_t cp = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        int h = at(p_ + 2 + k);
        if (!is_hex(h)) return fail("invalid unicode escape", start, 2 + k);
        cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      // Surrogate halves and values above 0x10FFFF cannot be encoded, so they are refused even
      // with valid hex.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return fail("unicode escape is not a Unicode scalar value", start, 2 + digits);
      }
      p_ += 2 + digits;
      return true;
    }
    default: return fail("invalid escape sequence", start, 2);
  }
}

bool Parser::basic_string(Node& out) {
  // `start` is the opening quote, so the node's range includes both quotes. `escaped` records that
  // decoding will be needed.
  std::size_t start = p_++;
  bool escaped = false;
  for (;;) {
    int c = at(p_);
    if (c == '"') {
      ++p_;
      break;
    }
    // A CR that is not followed by LF falls through to `scan_text_byte`, which refuses it as a
    // control character.
    if (c == -1 || c == '\n' || (c == '\r' && at(p_ + 1) == '\n')) return fail("unterminated string", start);
    if (c == '\\') {
      escaped = true;
      if (!escape()) return false;
      continue;
    }
    if (!scan_text_byte("string")) return false;
  }
  out = Node{NodeKind::BasicString, escaped, range(start, p_), 0};
  return true;
}

bool Parser::literal_string(Node& out) {
  std::size_t start = p_++;
  for (;;) {
    int c = at(p_);
    if (c == '\'') {
      ++p_;
      break;
    }
    if (c == -1 || c == '\n' || (c == '\r' && at(p_ + 1) == '\n')) return fail("unterminated string", start);
    if (!scan_text_byte("string")) return false;
  }
  out = Node{NodeKind::LiteralString, false, range(start, p_), 0};
  return true;
}

// Line breaks may appear anywhere inside. A backslash is an escape only in basic strings; in
// literal ones it is plain text.
bool Parser::multiline_string(Node& out, char quote) {
  std::size_t start = p_;
  p_ += 3;
  bool escaped = false;
  for (;;) {
    int c = at(p_);
    if (c == -1) return fail("unterminated multi-line string", start, 3);
    if (c == quote) {
      std::size_t run = 0;
      while (at(p_ + run) == quote) ++run;
      // A run of 3 to 5 quotes closes the string, and the 1 or 2 extra quotes are content. For
      // example, `"""a"""""` has a run of 5 and its text ends in two quotes.
      if (run >= 3) {
        // Up to two quotes right before the closing delimiter belong to the text.
        if (run > 5) return fail("too many quotes at the end of a multi-line string", p_ + 5);
        p_ += run;
        break;
      }
      p_ += run;
      continue;
    }
    if (c == '\n') {
      ++p_;
      continue;
    }
    if (c == '\r' && at(p_ + 1) == '\n') {
      p_ += 2;
      continue;
    }
    if (c == '\\' && quote == '"') {
      escaped = true;
      int e = at(p_ + 1);
      if (e == ' ' || e == '\t' || e == '\n' || e == '\r') {
        // A line-ending backslash: only white space may stand between it and the line break.
        std::size_t q = p_ + 1;
        while (at(q) == ' ' || at(q) == '\t') ++q;
        if (at(q) != '\n' && !(at(q) == '\r' && at(q + 1) == '\n')) {
          return fail("invalid escape sequence", p_, 2);
        }
        // `p_` stops at the line break, which the next pass consumes as ordinary text.
        p_ = q;
        continue;
      }
      if (!escape()) return false;
      continue;
    }
    if (!scan_text_byte("string")) return false;
  }
  NodeKind kind = quote == '"' ? NodeKind::MultilineBasicString : NodeKind::MultilineLiteralString;
  out = Node{kind, escaped, range(start, p_), 0};
  return true;
}

// Digits in `t` from `i`, with single underscores between digits; returns the end, or npos.
static std::size_t scan_digits(std::string_view t, std::size_t i, int base) {
  auto ok = [base](char c) {
    if (base == 16) return is_hex(c);
    if (base == 8) return c >= '0' && c <= '7';
    if (base == 2) return c == '0' || c == '1';
    return is_digit(c);
  };
  if (i >= t.size() || !ok(t[i])) return std::string_view::npos;
  ++i;
  while (i < t.size()) {
    if (ok(t[i])) {
      ++i;
    } else if (t[i] == '_') {
      if (i + 1 >= t.size() || !ok(t[i + 1])) return std::string_view::npos;
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// The whole run of number characters must parse, or the value is invalid. The sign is taken off
// first so `+inf`, `-nan` and prefixed forms can be recognised from `body`.
bool Parser::number(Node& out) {
  std::size_t start = p_;
  std::size_t end = p_;
  while (is_number_char(at(end))) ++end;
  std::string_view t = s_.substr(start, end - start);
  Range r = range(start, end);
  auto invalid = [&] { return fail("invalid number", start, end - start); };

  std::size_t i = 0;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    i = 1;
  }
  std::string_view body = t.substr(i);
  if (body == "inf" || body == "nan") {
    double v = body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    if (negative) v = -v;
    out = Node{NodeKind::Float, false, r, std::bit_cast<std::uint64_t>(v)};
    p_ = end;
    return true;
  }

  digits_.clear();
  // A sign is refused before any digits are checked, so `-0x1` reports the sign rather than a bad
  // number.
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    if (i != 0) return fail("a hexadecimal, octal or binary integer cannot have a sign", start, end - start);
    int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    std::size_t stop = scan_digits(body, 2, base);
    if (stop != body.size()) return invalid();
    for (char c : body.substr(2)) {
      if (c != '_') digits_ += c;
    }
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits_.data(), digits_.data() + digits_.size(), v, base);
    // Hex, octal and binary values must still fit in int64, so 0x8000000000000000 fails although
    // it fits in uint64.
    if (ec != std::errc{} || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("integer out of range (64-bit signed)", start, end - start);
    }
    out = Node{NodeKind::Integer, false, r, v};
    p_ = end;
    return true;
  }

  std::size_t j = scan_digits(body, 0, 10);
  if (j == std::string_view::npos) return invalid();
  // A bare `0` or `0.5` passes because `j` is 1 there; `01` and `007` fail.
  if (body[0] == '0' && j > 1) return fail("leading zeros are not allowed in a number", start, end - start);
  bool is_float = false;
  if (j < body.size() && body[j] == '.') {
    is_float = true;
    // Digits must follow the dot, so `1.` and `1.e5` are invalid.
    j = scan_digits(body, j + 1, 10);
    if (j == std::string_view::npos) return invalid();
  }
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    is_float = true;
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    j = scan_digits(body, j, 10);
    if (j == std::string_view::npos) return invalid();
  }
  if (j != body.size()) return invalid();

  // The sign is kept in `digits_` so that int64's most negative value, -9223372036854775808,
  // parses directly.
  if (negative) digits_ += '-';
  for (char c : body) {
    if (c != '_') digits_ += c;
  }
  const char* first = digits_.data();
  const char* last = digits_.data() + digits_.size();
  if (is_float) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc::result_out_of_range) {
      v = std::strtod(digits_.c_str(), nullptr);  // infinity or the nearest denormal/zero
    } else if (ec != std::errc{}) {
      return invalid();
    }
    out = Node{NodeKind::Float, false, r, std::bit_cast<std::uint64_t>(v)};
  } else {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc{}) return fail("integer out of range (64-bit signed)", start, end - start);
    // Negative integers are stored as the two's-complement bits of the int64.
    out = Node{NodeKind::Integer, false, r, static_cast<std::uint64_t>(v)};
  }
  p_ = end;
  return true;
}

// `at` gives -1 past the end, so a value cut short fails here instead of reading out of bounds.
bool Parser::two_digits(std::size_t i, int& out) const {
  if (!is_digit(at(i)) || !is_digit(at(i + 1))) return false;
  out = (at(i) - '0') * 10 + (at(i + 1) - '0');
  return true;
}

// HH:MM:SS with an optional fraction, at q.
bool Parser::time(std::size_t& q) {
  std::size_t start = q;
  int hour = 0, minute = 0, second = 0;
  if (!two_digits(q, hour) || at(q + 2) != ':' || !two_digits(q + 3, minute) || at(q + 5) != ':' ||
      !two_digits(q + 6, second)) {
    return fail("invalid time (expected HH:MM:SS)", start, 8);
  }
  if (hour > 23 || minute > 59 || second > 60) return fail("time out of range", start, 8);
  q += 8;
  if (at(q) == '.') {
    std::size_t f = q + 1;
    while (is_digit(at(f))) ++f;
    if (f == q + 1) return fail("invalid time fraction", q);
    q = f;
  }
  return true;
}

// A third character of `:` means a local time; otherwise a date is parsed, and it may grow into a
// local or offset date-time depending on what follows.
bool Parser::datetime(Node& out) {
  std::size_t start = p_;
  std::size_t q = p_;
  NodeKind kind = NodeKind::LocalTime;
  if (at(q + 2) == ':') {
    if (!time(q)) return false;
  } else {
    int y1 = 0, y2 = 0, month = 0, day = 0;
    if (!two_digits(q, y1) || !two_digits(q + 2, y2) || at(q + 4) != '-' || !two_digits(q + 5, month) ||
        at(q + 7) != '-' || !two_digits(q + 8, day)) {
      return fail("invalid date (expected YYYY-MM-DD)", start, 10);
    }
    // The year is read as two digit pairs; `days_in_month` then makes 2024-02-29 valid and
    // 2023-02-29 out of range.
    int year = y1 * 100 + y2;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
      return fail("date out of range", start, 10);
    }
    q += 10;
    kind = NodeKind::LocalDate;
    int c = at(q);
    // A blank separates date and time only when a time follows; otherwise the date stands alone.
    bool has_time = c == 'T' || c == 't' || (c == ' ' && is_digit(at(q + 1)) && is_digit(at(q + 2)) && at(q + 3) == ':');
    if (has_time) {
      ++q;
      if (!time(q)) return false;
      kind = NodeKind::LocalDateTime;
      c = at(q);
      if (c == 'Z' || c == 'z') {
        ++q;
        kind = NodeKind::OffsetDateTime;
      } else if (c == '+' || c == '-') {
        int oh = 0, om = 0;
        if (!two_digits(q + 1, oh) || at(q + 3) != ':' || !two_digits(q + 4, om)) {
          return fail("invalid time offset (expected +HH:MM or -HH:MM)", q, 6);
        }
        if (oh > 23 || om > 59) return fail("time offset out of range", q, 6);
        q += 6;
        kind = NodeKind::OffsetDateTime;
      }
    }
  }
  // Dates and times keep only their range; the payload stays 0.
  out = Node{kind, false, range(start, q), 0};
  p_ = q;
  return true;
}

// White space, line breaks and comments between the elements of an array.
bool Parser::array_space() {
  for (;;) {
    int c = at(p_);
    if (c == ' ' || c == '\t' || c == '\n') {
      ++p_;
    } else if (c == '\r') {
      if (at(p_ + 1) != '\n') return fail("carriage return not followed by a line feed", p_);
      p_ += 2;
    } else if (c == '#') {
      Range ignored;
      if (!comment(ignored)) return false;
    } else {
      return true;
    }
  }
}

// `mark` separates this array's pending elements from those of enclosing arrays. A trailing comma
// is accepted, because after `,` the loop may meet `]`.
bool Parser::array(Node& out) {
  std::size_t start = p_++;
  if (++depth_ > kMaxNesting) return fail("arrays and inline tables are nested too deeply", start);
  std::size_t mark = pending_nodes_.size();
  for (;;) {
    if (!array_space()) return false;
    if (at(p_) == ']') {
      ++p_;
      break;
    }
    if (at(p_) == -1) return fail("unterminated array", start);
    Node element;
    if (!value(element)) return false;
    pending_nodes_.push_back(element);
    if (!array_space()) return false;
    if (at(p_) == ',') {
      ++p_;
      continue;
    }
    if (at(p_) == ']') {
      ++p_;
      break;
    }
    if (at(p_) == -1) return fail("unterminated array", start);
    return fail("expected `,` or `]` after an array element", p_);
  }
  // The elements are stored side by side once the array is complete; nested arrays stored theirs
  // when they closed.
  auto first = static_cast<std::uint32_t>(doc_.nodes_.size());
  auto count = static_cast<std::uint32_t>(pending_nodes_.size() - mark);
  doc_.nodes_.insert(doc_.nodes_.end(), pending_nodes_.begin() + static_cast<std::ptrdiff_t>(mark),
                     pending_nodes_.end());
  pending_nodes_.resize(mark);
  --depth_;
  out = Node{NodeKind::Array, false, range(start, p_), children_payload(first, count)};
  return true;
}

// Only members are staged; each member's value is appended to `nodes_` at once, because the member
// refers to it by index and it need not sit beside its siblings. `{}` and `{ }` are empty tables.
bool Parser::inline_table(Node& out) {
  std::size_t start = p_++;
  if (++depth_ > kMaxNesting) return fail("arrays and inline tables are nested too deeply", start);
  std::size_t mark = pending_members_.size();
  skip_ws();
  if (at(p_) == '}') {
    ++p_;
  } else {
    for (;;) {
      skip_ws();
      // Reached only after a comma or at the first entry, so `{ a = 1, }` is refused, unlike a
      // trailing comma in an array.
      if (at(p_) == '}') return fail("trailing comma in an inline table", p_);
      if (at(p_) == '\n' || at(p_) == '\r') return fail("line break inside an inline table", p_);
      Member m;
      if (!key(m.key)) return false;
      skip_ws();
      if (at(p_) != '=') return fail("expected `=` after the key", p_);
      ++p_;
      skip_ws();
      Node v;
      if (!value(v)) return false;
      m.value = static_cast<std::uint32_t>(doc_.nodes_.size());
      doc_.nodes_.push_back(v);
      pending_members_.push_back(m);
      skip_ws();
      if (at(p_) == ',') {
        ++p_;
        continue;
      }
      if (at(p_) == '}') {
        ++p_;
        break;
      }
      if (at(p_) == '\n' || at(p_) == '\r') return fail("line break inside an inline table", p_);
      if (at(p_) == -1) return fail("unterminated inline table", start);
      return fail("expected `,` or `}` after an inline table entry", p_);
    }
  }
  auto first = static_cast<std::uint32_t>(doc_.members_.size());
  auto count = static_cast<std::uint32_t>(pending_members_.size() - mark);
  doc_.members_.insert(doc_.members_.end(), pending_members_.begin() + static_cast<std::ptrdiff_t>(mark),
                       pending_members_.end());
  pending_members_.resize(mark);
  --depth_;
  out = Node{NodeKind::InlineTable, false, range(start, p_), children_payload(first, count)};
  return true;
}

// Valid only while the nodes the span points into are still held, which is the case for a document
// parsed with the tree kept.
std::span<const Node> Document::elements(const Node& array) const {
  return std::span<const Node>(nodes_).subspan(array.first(), array.count());
}

std::span<const Member> Document::members(const Node& inline_table) const {
  return std::span<const Member>(members_).subspan(inline_table.first(), inline_table.count());
}

std::span<const KeyPart> Document::parts(const Key& key) const {
  return std::span<const KeyPart>(key_parts_).subspan(key.first_part, key.part_count);
}

std::string Document::key_text(const KeyPart& part) const {
  std::string scratch;
  return std::string(detail::key_view(text_, part, scratch));
}

std::string Document::string_text(const Node& string) const { return detail::string_value(text_, string); }

// Items tile the text from the first byte to the last, so for a kept document the result equals
// the parsed text.
std::string Document::render() const {
  std::string out;
  out.reserve(text_.size());
  for (const Item& item : items_) out.append(bytes(item.range));
  return out;
}

// The builder only checks here: a builder error stops the parse, and its value is never finished,
// so callers get the document alone.
std::expected<Document, ParseError> parse(std::string text) {
  Document doc;
  doc.text_ = std::move(text);
  detail::Builder builder(doc.text_, doc);
  Parser parser(doc.text_, doc, builder, true);
  if (!parser.run()) return std::unexpected(parser.error());
  return doc;
}

// Runs every item of the document through a new builder and returns the assembled Value.
Value to_value(const Document& document) {
  detail::Builder builder(document.text(), document);
  for (const Item& item : document.items()) {
    // The document was checked when it was parsed; a failure here is a broken invariant.
    if (!builder.add(item)) throw std::logic_error("checked TOML document failed to convert: " + builder.error().message);
  }
  return builder.finish();
}

// Nothing is kept past each item, so memory holds one item's nodes at a time while the builder
// accumulates the Value.
std::expected<Value, ParseError> parse_value(std::string_view text) {
  Document scratch;
  detail::Builder builder(text, scratch);
  Parser parser(text, scratch, builder, false);
  if (!parser.run()) return std::unexpected(parser.error());
  return builder.finish();
}

}  // namespace trovane::formats::toml
