#include "formats/json/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commons/crypto/hex.hpp"
#include "commons/crypto/keyed_hash.hpp"
#include "formats/utf8_append.hpp"
#include "commons/utf8_sequence.hpp"

namespace trovane::formats::json {
namespace {

// Objects with more keys than this get a hash set for the duplicate check; smaller ones are
// scanned, which is cheaper and allocates nothing. The set's hash is keyed: a document from the
// network cannot choose keys that all collide.
constexpr std::size_t kLinearKeyScan = 16;

// How far ahead an array without a size hint is looked over to count its elements.
constexpr std::ptrdiff_t kCountScanBytes = 4096;

// The fewest bytes a member of an object takes: `"":0` and a comma.
constexpr std::size_t kMinMemberBytes = 5;

// Bytes that end the fast scan of a string: the quote, the backslash, control characters and
// every non-ASCII byte (checked as UTF-8 on the slow path).
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Length of the well-formed UTF-8 sequence starting at p, or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  return commons::utf8_sequence(p, end).length;
}

// Words of container kinds a skipped value keeps without allocating: the default depth limit.
constexpr std::size_t kInlineKindWords = 2;

// The text of a string that is only checked.
struct Discard {
  void append(const char*, std::size_t) {}
  void push_back(char) {}
};

struct KeyIndexHash {
  const std::vector<Entry>* entries;
  std::size_t operator()(std::size_t i) const { return commons::crypto::keyed_string_hash((*entries)[i].key); }
};
struct KeyIndexEqual {
  const std::vector<Entry>* entries;
  bool operator()(std::size_t a, std::size_t b) const { return (*entries)[a].key == (*entries)[b].key; }
};

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        max_depth_(options.max_depth),
        check_duplicates_(options.check_duplicate_keys),
        keep_member_(options.check_duplicate_keys ? nullptr : options.keep_member),
        root_members_(std::min(options.root_members, text.size() / kMinMemberBytes + 1)) {}

  std::expected<Value, ParseError> run() {
    Value root;
    skip_ws();
    if (!parse_value(root)) return std::unexpected(std::move(error_));
    skip_ws();
    if (p_ != end_) {
      fail("trailing characters");
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  bool fail(std::string reason) { return fail_at(std::move(reason), offset()); }
  bool fail_at(std::string reason, std::size_t at) {
    error_ = ParseError{std::move(reason), at};
    return false;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `shape` is the number of members or elements of the previous sibling of this value in its
  // array, if it was a container: records in a list tend to share a shape, so the container is
  // given that capacity up front instead of growing to it. The hint never exceeds what the text
  // itself held, so it cannot be used to make the parser reserve more than it reads.
  bool parse_value(Value& out, std::size_t shape = 0) {
    if (p_ == end_) return fail("EOF while parsing a value");
    const std::size_t start = offset();
    out.has_span = true;
    bool ok = false;
    switch (*p_) {
      case '{': ok = parse_object(out, shape); break;
      case '[': ok = parse_array(out, shape); break;
      case '"':
        out.kind = ValueKind::String;
        ok = parse_string(out.text);
        break;
      case 't':
        out.kind = ValueKind::Boolean;
        out.boolean = true;
        ok = parse_literal("true");
        break;
      case 'f':
        out.kind = ValueKind::Boolean;
        out.boolean = false;
        ok = parse_literal("false");
        break;
      case 'n':
        out.kind = ValueKind::Null;
        ok = parse_literal("null");
        break;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          ok = parse_number(out);
        } else {
          return fail("expected value");
        }
    }
    out.span = Span{start, offset()};
    return ok;
  }

  bool parse_literal(std::string_view word) {
    const std::size_t avail = static_cast<std::size_t>(end_ - p_);
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (i >= avail) {
        p_ += i;
        return fail("EOF while parsing a value");
      }
      if (p_[i] != static_cast<unsigned char>(word[i])) {
        p_ += i;
        return fail("expected ident");
      }
    }
    p_ += word.size();
    return true;
  }

  bool enter() {
    if (++depth_ > max_depth_) return fail("recursion limit exceeded");
    return true;
  }

  bool parse_array(Value& out, std::size_t shape) {
    out.kind = ValueKind::Array;
    if (!enter()) return false;
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    out.items.reserve(shape != 0 ? shape : count_scalar_items());
    std::size_t sibling_shape = 0;
    while (true) {
      Value& item = out.items.emplace_back();
      if (!parse_value(item, sibling_shape)) return false;
      sibling_shape = item.kind == ValueKind::Table   ? item.entries.size()
                      : item.kind == ValueKind::Array ? item.items.size()
                                                      : 0;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') return fail("trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out, std::size_t shape) {
    out.kind = ValueKind::Table;
    if (!enter()) return false;
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    std::vector<Entry>& entries = out.entries;
    entries.reserve(depth_ == 1 ? std::max(shape, root_members_) : shape);
    std::unique_ptr<std::unordered_set<std::size_t, KeyIndexHash, KeyIndexEqual>> seen;
    while (true) {
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != '"') return fail("key must be a string");
      const std::size_t key_start = offset();
      std::string_view key;
      if (!read_key(key)) return false;
      // A member the caller does not keep gets no entry at all, only the checks of its value.
      Entry* entry = nullptr;
      if (!keep_member_ || keep_member_(key)) {
        entry = &entries.emplace_back();
        entry->key = Key(key);
        entry->key_span = Span{key_start, offset()};
        if (check_duplicates_ && !check_duplicate(entries, seen, key_start)) return false;
      }
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != ':') return fail("expected `:`");
      ++p_;
      skip_ws();
      if (!entry) {
        if (!skip_value()) return false;
      } else if (!parse_value(entry->value)) {
        return false;
      }
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') return fail("trailing comma");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  // The elements of the array whose text starts at p_ (after the `[` and its whitespace, not at
  // the `]`), counted by a look over that text when it holds only numbers, literals and strings
  // without escapes and closes within kCountScanBytes; 0 for any other. A record's list of byte
  // values, names or routes is then given its capacity at once instead of growing to it. Only a
  // capacity: the parse that follows checks every byte, and the count never exceeds the text's.
  std::size_t count_scalar_items() const {
    const unsigned char* q = p_;
    const unsigned char* const stop = end_ - p_ > kCountScanBytes ? p_ + kCountScanBytes : end_;
    std::size_t commas = 0;
    while (q != stop) {
      const unsigned char c = *q++;
      if (c == ']') return commas + 1;
      if (c == ',') {
        ++commas;
      } else if (c == '[' || c == '{' || c == '\\') {
        return 0;
      } else if (c == '"') {
        while (q != stop && *q != '"' && *q != '\\') ++q;
        if (q == stop || *q == '\\') return 0;
        ++q;
      }
    }
    return 0;
  }

  // A value checked as parse_value checks it (the same errors at the same offsets), with nothing
  // kept. A hostile peer can fill a skipped member with brackets nested to the limit over and over:
  // its containers are walked in a loop with one bit a level for their kind, instead of a call, a
  // Value and its destruction a level. p_ at the value, after its whitespace.
  bool skip_value() {
    const std::size_t base = depth_;
    while (true) {
      if (p_ == end_) return fail("EOF while parsing a value");
      const unsigned char c = *p_;
      if (c == '{' || c == '[') {
        if (!enter()) return false;
        const bool object = c == '{';
        set_skipped_kind(depth_ - base - 1, object);
        ++p_;
        skip_ws();
        if (p_ == end_ || *p_ != (object ? '}' : ']')) {
          if (object && !skip_key()) return false;
          continue;
        }
        ++p_;
        --depth_;
      } else if (!skip_scalar()) {
        return false;
      }
      // After a value: close the containers it ends, up to the next value or the end of all.
      while (true) {
        if (depth_ == base) return true;
        const bool object = skipped_kind(depth_ - base - 1);
        const unsigned char close = object ? '}' : ']';
        skip_ws();
        if (p_ == end_) return fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (p_ != end_ && *p_ == close) return fail("trailing comma");
          if (object && !skip_key()) return false;
          break;
        }
        if (*p_ != close) return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++p_;
        --depth_;
      }
    }
  }

  // A member's key and colon inside a skipped value, and the whitespace after them.
  bool skip_key() {
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ != '"') return fail("key must be a string");
    Discard text;
    if (!parse_string(text)) return false;
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ != ':') return fail("expected `:`");
    ++p_;
    skip_ws();
    return true;
  }

  // A string, literal or number inside a skipped value; p_ at its first byte.
  bool skip_scalar() {
    switch (*p_) {
      case '"': {
        Discard text;
        return parse_string(text);
      }
      case 't': return parse_literal("true");
      case 'f': return parse_literal("false");
      case 'n': return parse_literal("null");
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(skipped_number_);
        return fail("expected value");
    }
  }

  bool skipped_kind(std::size_t level) const {
    const std::size_t word = level / 64;
    const std::uint64_t bits =
        word < kInlineKindWords ? skipped_kinds_[word] : more_skipped_kinds_[word - kInlineKindWords];
    return (bits >> (level % 64) & 1) != 0;
  }

  void set_skipped_kind(std::size_t level, bool object) {
    const std::size_t word = level / 64;
    std::uint64_t* bits = nullptr;
    if (word < kInlineKindWords) {
      bits = &skipped_kinds_[word];
    } else {
      if (more_skipped_kinds_.size() <= word - kInlineKindWords)
        more_skipped_kinds_.resize(word - kInlineKindWords + 1);
      bits = &more_skipped_kinds_[word - kInlineKindWords];
    }
    const std::uint64_t bit = std::uint64_t{1} << (level % 64);
    *bits = object ? *bits | bit : *bits & ~bit;
  }

  bool check_duplicate(std::vector<Entry>& entries,
                       std::unique_ptr<std::unordered_set<std::size_t, KeyIndexHash, KeyIndexEqual>>& seen,
                       std::size_t key_start) {
    const std::size_t last = entries.size() - 1;
    bool duplicate = false;
    if (!seen && entries.size() <= kLinearKeyScan) {
      for (std::size_t i = 0; i < last; ++i) {
        if (entries[i].key == entries[last].key) {
          duplicate = true;
          break;
        }
      }
    } else {
      if (!seen) {
        seen = std::make_unique<std::unordered_set<std::size_t, KeyIndexHash, KeyIndexEqual>>(
            64, KeyIndexHash{&entries}, KeyIndexEqual{&entries});
        for (std::size_t i = 0; i < last; ++i) seen->insert(i);
      }
      duplicate = !seen->insert(last).second;
    }
    if (!duplicate) return true;
    return fail_at(fmt::format("duplicate JSON key `{}` in object", entries[last].key), key_start);
  }

  // Moves p_ over the bytes of a string that need no attention: eight at a time while none of
  // them is a quote, a backslash, a control character or a non-ASCII byte (a word test may flag a
  // clean word after a flagged byte, never miss one), then byte by byte up to the first that does.
  void skip_plain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      const std::uint64_t flagged =
          ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w;
      if ((flagged & kHighs) != 0) break;
      p_ += 8;
    }
    while (p_ != end_ && !kStringStop[*p_]) ++p_;
  }

  // A key with nothing to decode is taken straight from the text; any other is decoded into
  // key_text_ first. p_ at the opening quote; leaves p_ after the closing quote.
  // `out` views the text or key_text_, valid until the next key is read.
  bool read_key(std::string_view& out) {
    const unsigned char* open = p_;
    ++p_;
    skip_plain();
    if (p_ != end_ && *p_ == '"') {
      out = std::string_view(reinterpret_cast<const char*>(open + 1), static_cast<std::size_t>(p_ - open - 1));
      ++p_;
      return true;
    }
    p_ = open;
    key_text_.clear();
    if (!parse_string(key_text_)) return false;
    out = key_text_;
    return true;
  }

  // p_ at the opening quote; leaves p_ after the closing quote. `out` is a std::string, or Discard
  // for a string that is only checked.
  template <class Text>
  bool parse_string(Text& out) {
    const std::size_t open = offset();
    ++p_;
    const unsigned char* run = p_;
    while (true) {
      skip_plain();
      if (p_ == end_) return fail_at("EOF while parsing a string", open);
      const unsigned char c = *p_;
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(p_, end_);
        if (n == 0) return fail("invalid UTF-8 in string");
        p_ += n;
        continue;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      // A backslash: flush the plain run, then decode the escape.
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (!parse_escape(out, open)) return false;
      run = p_;
    }
  }

  bool read_hex4(std::uint32_t& value, std::size_t open) {
    // p_ after the "u".
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_at("EOF while parsing a string", open);
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = commons::crypto::hex_digit_value(p_[i]);
      if (d < 0) {
        p_ += i;
        return fail("invalid escape");
      }
      value = value << 4 | static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  template <class Text>
  bool parse_escape(Text& out, std::size_t open) {
    const std::size_t backslash = offset();
    ++p_;
    if (p_ == end_) return fail_at("EOF while parsing a string", open);
    const unsigned char e = *p_++;
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail_at("invalid escape", backslash);
    }
    std::uint32_t cp = 0;
    if (!read_hex4(cp, open)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone trailing surrogate in hex escape", backslash);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        if (p_ == end_) return fail_at("EOF while parsing a string", open);
        return fail_at("unexpected end of hex escape", backslash);
      }
      p_ += 2;
      std::uint32_t low = 0;
      if (!read_hex4(low, open)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_at("lone leading surrogate in hex escape", backslash);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if constexpr (!std::is_same_v<Text, Discard>) append_utf8(out, cp);
    return true;
  }

  bool parse_number(Value& out) {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return fail("invalid number");
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail(p_ == end_ ? "EOF while parsing a value" : "invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail(p_ == end_ ? "EOF while parsing a value" : "invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      is_float = true;
    }
    const auto* first = reinterpret_cast<const char*>(start);
    const auto* last = reinterpret_cast<const char*>(p_);
    if (!is_float) {
      std::uint64_t magnitude = 0;
      const auto [ptr, ec] = std::from_chars(first + (negative ? 1 : 0), last, magnitude);
      if (ec == std::errc() && ptr == last) {
        out.kind = ValueKind::Integer;
        out.integer = Integer{negative, magnitude};
        return true;
      }
      // Beyond the 64-bit magnitude: kept as a float, which no integer reader accepts.
    }
    out.kind = ValueKind::Float;
    out.text.assign(first, last);
    const auto [ptr, ec] = std::from_chars(first, last, out.floating);
    if (ec == std::errc::result_out_of_range) {
      // strtod gives the right infinity or zero for a spelling beyond the double range.
      out.floating = std::strtod(out.text.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != last) {
      return fail_at("invalid number", static_cast<std::size_t>(start - begin_));
    }
    return true;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t max_depth_;
  bool check_duplicates_;
  bool (*keep_member_)(std::string_view);
  std::size_t root_members_;
  std::size_t depth_ = 0;
  // The kinds of the containers open inside a skipped value, a bit a level (set: object); the
  // words beyond the inline ones only for a depth limit above the default.
  std::array<std::uint64_t, kInlineKindWords> skipped_kinds_{};
  std::vector<std::uint64_t> more_skipped_kinds_;
  Value skipped_number_;  // numbers of skipped values, checked as kept ones are, then dropped
  std::string key_text_;  // a key with escapes is decoded here first
  ParseError error_;
};

}  // namespace

std::string ParseError::message() const { return fmt::format("{} at byte offset {}", reason, offset); }

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

}  // namespace trovane::formats::json
