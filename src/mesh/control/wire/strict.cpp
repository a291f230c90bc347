#include "mesh/control/wire/strict.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commons/crypto/hex.hpp"
#include "commons/crypto/keyed_hash.hpp"
#include "formats/utf8_append.hpp"

namespace trovane::mesh::control::wire {
namespace {

// Objects up to this many keys are checked by scanning; larger ones get a hash set, keyed so that
// a peer cannot fill one bucket on purpose. Nothing is allocated for an object until it holds a
// key, so a body of a million `{` costs only the stack.
constexpr std::size_t kLinearKeys = 16;

// The keys of one large object: open addressing over a table kept at most half full. A slot is 8
// bytes, 32 bits of the key's keyed hash and the key's position in the scan's key list, so a table
// for the largest object a frame can hold stays small: fresh memory costs page faults, and those,
// not the probing, are what a table of tens of thousands of keys spends its time on.
class KeySet {
 public:
  // False when the set already holds the key at keys[index].
  bool insert(const std::vector<std::string_view>& keys, std::uint32_t index) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::string_view key = keys[index];
    const auto hash = static_cast<std::uint32_t>(commons::crypto::keyed_string_hash(key));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.index_plus_one == 0) {
        slot = Slot{hash, index + 1};
        ++size_;
        return true;
      }
      if (slot.hash == hash && keys[slot.index_plus_one - 1] == key) return false;
    }
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t index_plus_one = 0;  // 0: empty
  };

  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 64 : slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index_plus_one == 0) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].index_plus_one != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

struct Open {
  std::uint32_t keys_begin;  // index of the object's first key in the flat key list
  bool is_object;
  bool expect_key;
};

class StrictScan {
 public:
  explicit StrictScan(std::string_view body)
      : p_(reinterpret_cast<const unsigned char*>(body.data())), n_(body.size()) {}

  std::expected<void, StrictJsonError> run() {
    std::size_t i = 0;
    while (i < n_) {
      switch (p_[i]) {
        case '{': stack_.push_back(Open{static_cast<std::uint32_t>(keys_.size()), true, true}); break;
        case '[': stack_.push_back(Open{static_cast<std::uint32_t>(keys_.size()), false, false}); break;
        case '}':
        case ']': pop(); break;
        case ',':
          if (!stack_.empty() && stack_.back().is_object) stack_.back().expect_key = true;
          break;
        case ':':
          if (!stack_.empty() && stack_.back().is_object) stack_.back().expect_key = false;
          break;
        case '"': {
          const bool key = !stack_.empty() && stack_.back().is_object && stack_.back().expect_key;
          auto next = key ? read_key(i) : read_other(i);
          if (!next) return std::unexpected(std::move(next).error());
          i = *next;
          continue;
        }
        default: break;
      }
      ++i;
    }
    return {};
  }

 private:
  void pop() {
    if (stack_.empty()) return;
    const std::size_t depth = stack_.size() - 1;
    if (!big_.empty() && big_.back().first == depth) big_.pop_back();
    keys_.resize(stack_.back().keys_begin);
    stack_.pop_back();
  }

  // Decodes one escape at p_[i] == '\\' into `out` (when given); returns the index after it.
  std::expected<std::size_t, StrictJsonError> escape(std::size_t i, std::size_t quote, bool key, std::string* out) {
    if (i + 1 >= n_) return std::unexpected(unterminated(quote));
    const unsigned char e = p_[i + 1];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return std::unexpected(malformed(i, StrictJsonError::kInvalidEscape));
    }
    if (e != 'u') {
      if (out) out->push_back(plain);
      return i + 2;
    }
    if (i + 6 > n_) return std::unexpected(unterminated(quote));
    std::uint32_t cp = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const int d = commons::crypto::hex_digit_value(p_[k]);
      if (d < 0) return std::unexpected(malformed(i, StrictJsonError::kInvalidHex));
      cp = cp << 4 | static_cast<std::uint32_t>(d);
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (key) return std::unexpected(malformed(i, StrictJsonError::kSurrogate));
    } else if (out) {
      formats::append_utf8(*out, cp);
    }
    return i + 6;
  }

  std::expected<std::size_t, StrictJsonError> read_other(std::size_t quote) {
    std::size_t i = quote + 1;
    while (true) {
      i = next_special(i);
      if (i >= n_) return std::unexpected(unterminated(quote));
      if (p_[i] == '"') return i + 1;
      auto next = escape(i, quote, false, nullptr);
      if (!next) return next;
      i = *next;
    }
  }

  std::expected<std::size_t, StrictJsonError> read_key(std::size_t quote) {
    const std::size_t start = quote + 1;
    std::size_t i = start;
    std::string* decoded = nullptr;
    while (true) {
      const std::size_t run = i;
      i = next_special(i);
      if (decoded) decoded->append(reinterpret_cast<const char*>(p_ + run), i - run);
      if (i >= n_) return std::unexpected(unterminated(quote));
      if (p_[i] == '"') break;
      if (!decoded) {
        decoded = &owned_.emplace_back(reinterpret_cast<const char*>(p_ + start), i - start);
      }
      auto next = escape(i, quote, true, decoded);
      if (!next) return next;
      i = *next;
    }
    const std::string_view key =
        decoded ? std::string_view(*decoded) : std::string_view(reinterpret_cast<const char*>(p_ + start), i - start);
    if (!add_key(key)) {
      return std::unexpected(StrictJsonError{StrictJsonError::Kind::Duplicate, std::string(key), quote, {}});
    }
    return i + 1;
  }

  // The index of the first quote or backslash at or after `i` (inside a string, so `i` > 0), or the
  // body's end. The position of the next one of each is kept, and the scan only moves forward, so
  // every byte is searched at most once for each: long strings go at memchr's speed, and a string
  // of a million escapes stays linear.
  std::size_t next_special(std::size_t i) {
    if (next_quote_ < i) next_quote_ = find(i, '"');
    if (next_backslash_ < i) next_backslash_ = find(i, '\\');
    return next_quote_ < next_backslash_ ? next_quote_ : next_backslash_;
  }

  std::size_t find(std::size_t from, char c) const {
    const void* hit = std::memchr(p_ + from, c, n_ - from);
    return hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p_) : n_;
  }

  // False when the top object already holds the key.
  bool add_key(std::string_view key) {
    const Open& top = stack_.back();
    const std::size_t depth = stack_.size() - 1;
    const bool has_set = !big_.empty() && big_.back().first == depth;
    if (has_set) {
      keys_.push_back(key);
      if (big_.back().second->insert(keys_, static_cast<std::uint32_t>(keys_.size() - 1))) return true;
      keys_.pop_back();
      return false;
    }
    const std::size_t count = keys_.size() - top.keys_begin;
    for (std::size_t k = top.keys_begin; k < keys_.size(); ++k) {
      if (keys_[k] == key) return false;
    }
    keys_.push_back(key);
    if (count + 1 > kLinearKeys) {
      auto set = std::make_unique<KeySet>();
      for (std::size_t k = top.keys_begin; k < keys_.size(); ++k) set->insert(keys_, static_cast<std::uint32_t>(k));
      big_.emplace_back(depth, std::move(set));
    }
    return true;
  }

  static StrictJsonError unterminated(std::size_t quote) {
    return StrictJsonError{StrictJsonError::Kind::UnterminatedString, {}, quote, {}};
  }
  static StrictJsonError malformed(std::size_t at, std::string_view reason) {
    return StrictJsonError{StrictJsonError::Kind::Malformed, {}, at, reason};
  }

  const unsigned char* p_;
  std::size_t n_;
  std::size_t next_quote_ = 0;
  std::size_t next_backslash_ = 0;
  std::vector<Open> stack_;
  std::vector<std::string_view> keys_;  // keys of every open object, innermost last
  std::deque<std::string> owned_;       // keys that needed their escapes decoded (stable addresses)
  std::vector<std::pair<std::size_t, std::unique_ptr<KeySet>>> big_;
};

}  // namespace

std::expected<void, StrictJsonError> check_strict_json(std::string_view body) { return StrictScan(body).run(); }

}  // namespace trovane::mesh::control::wire
