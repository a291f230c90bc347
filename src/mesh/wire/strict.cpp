#include "mesh/wire/strict.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "commons/crypto/hex.hpp"
#include "commons/crypto/keyed_hash.hpp"
#include "formats/json/parser.hpp"
#include "formats/utf8_append.hpp"

namespace trovane::mesh::wire {
namespace {

// Objects up to this many keys are checked by scanning; larger ones get a hash set, keyed so that
// a peer cannot fill one bucket on purpose. Nothing is allocated for an object until it holds a
// key, and brackets nested deeper than the decode accepts end the scan, so a body of a million `{`
// costs nothing.
constexpr std::size_t kLinearKeys = 16;

// The nesting the JSON decode accepts; it refuses a body at the first bracket beyond.
constexpr std::size_t kMaxDepth = formats::json::ParseOptions{}.max_depth;

// The keys of one large object: open addressing over a table kept at most half full. A slot is 8
// bytes, 32 bits of the key's keyed hash and the key's position in the scan's key list. The table
// is a prefix of a buffer that the thread keeps between frames (see ScanScratch): fresh memory
// costs a page fault per 4 KiB, and those, not the probing, are what a table of tens of thousands
// of keys would otherwise spend its time on. Growing rebuilds the larger prefix from the hashes
// kept beside the keys.
class KeySet {
 public:
  // Starts empty over the object's keys from keys[begin] and adds them.
  void reset(const std::vector<std::string_view>& keys, std::uint32_t begin) {
    begin_ = begin;
    hashes_.clear();
    use(64);
    for (std::uint32_t k = begin; k < keys.size(); ++k) (void)insert(keys, k);
  }

  // False when the set already holds the key at keys[index], the object's newest key.
  bool insert(const std::vector<std::string_view>& keys, std::uint32_t index) {
    if ((hashes_.size() + 1) * 2 > capacity_) {
      use(capacity_ * 2);
      for (std::uint32_t k = 0; k < hashes_.size(); ++k) place(keys, hashes_[k], begin_ + k);
    }
    const auto hash = static_cast<std::uint32_t>(commons::crypto::keyed_string_hash(keys[index]));
    if (!place(keys, hash, index)) return false;
    hashes_.push_back(hash);
    return true;
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t index_plus_one = 0;  // 0: empty
  };

  void use(std::size_t capacity) {
    if (slots_.size() < capacity) slots_.resize(capacity);
    std::fill_n(slots_.begin(), capacity, Slot{});
    capacity_ = capacity;
  }

  bool place(const std::vector<std::string_view>& keys, std::uint32_t hash, std::uint32_t index) {
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.index_plus_one == 0) {
        slot = Slot{hash, index + 1};
        return true;
      }
      if (slot.hash == hash && keys[slot.index_plus_one - 1] == keys[index]) return false;
    }
  }

  std::vector<Slot> slots_;             // only the first capacity_ are in use
  std::vector<std::uint32_t> hashes_;   // of keys[begin_], keys[begin_ + 1], ... as added
  std::size_t capacity_ = 0;
  std::uint32_t begin_ = 0;
};

// An open object. Arrays are only counted: a body nested to the limit over and over costs a
// counter step per bracket, not a stack entry.
struct OpenObject {
  std::uint32_t depth;       // the nesting count at which it opened (the outermost container: 1)
  std::uint32_t keys_begin;  // index of the object's first key in the flat key list
  bool expect_key;
};

// What a scan writes as it goes, kept by each thread from one frame to the next so that a large
// body reuses memory already touched instead of faulting in fresh pages. Bounded by the largest
// frame: about 6 MiB per thread after a frame made of nothing but short keys.
struct ScanScratch {
  std::vector<OpenObject> objects;     // innermost last
  std::vector<std::string_view> keys;  // keys of every open object, innermost last
  std::deque<KeySet> sets;             // one per large object open at once, outermost first
  // Keys that needed their escapes decoded (stable addresses), emptied after each scan. Kept here
  // because a deque made afresh allocates even when nothing goes in: two blocks for every frame.
  std::deque<std::string> owned;
};

class StrictScan {
 public:
  StrictScan(std::string_view body, ScanScratch& scratch)
      : p_(reinterpret_cast<const unsigned char*>(body.data())),
        n_(body.size()),
        objects_(scratch.objects),
        keys_(scratch.keys),
        sets_(scratch.sets),
        owned_(scratch.owned) {
    objects_.clear();
    keys_.clear();
  }
  // The decoded keys go with the scan; the deque keeps only its first block for the next one.
  ~StrictScan() { owned_.clear(); }
  StrictScan(const StrictScan&) = delete;
  StrictScan& operator=(const StrictScan&) = delete;

  std::expected<void, StrictJsonError> run() {
    std::size_t i = 0;
    while (i < n_) {
      switch (p_[i]) {
        case '{':
        case '[':
          // The decode that follows refuses the body at this bracket, before anything after it.
          if (depth_ >= kMaxDepth) return {};
          ++depth_;
          if (p_[i] == '{') {
            objects_.push_back(
                OpenObject{static_cast<std::uint32_t>(depth_), static_cast<std::uint32_t>(keys_.size()), true});
          }
          break;
        case '}':
        case ']': pop(); break;
        case ',':
          if (in_object()) objects_.back().expect_key = true;
          break;
        case ':':
          if (in_object()) objects_.back().expect_key = false;
          break;
        case '"': {
          const bool key = in_object() && objects_.back().expect_key;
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
  // Whether the innermost open container is an object.
  bool in_object() const { return !objects_.empty() && objects_.back().depth == depth_; }

  // Closes the innermost container, whichever bracket closes it: matching them is the decode's.
  void pop() {
    if (depth_ == 0) return;
    if (in_object()) {
      if (!big_.empty() && big_.back() == depth_) big_.pop_back();
      keys_.resize(objects_.back().keys_begin);
      objects_.pop_back();
    }
    --depth_;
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
    const OpenObject& top = objects_.back();
    const bool has_set = !big_.empty() && big_.back() == depth_;
    if (has_set) {
      keys_.push_back(key);
      if (sets_[big_.size() - 1].insert(keys_, static_cast<std::uint32_t>(keys_.size() - 1))) return true;
      keys_.pop_back();
      return false;
    }
    const std::size_t count = keys_.size() - top.keys_begin;
    for (std::size_t k = top.keys_begin; k < keys_.size(); ++k) {
      if (keys_[k] == key) return false;
    }
    keys_.push_back(key);
    if (count + 1 > kLinearKeys) {
      if (sets_.size() <= big_.size()) sets_.emplace_back();
      sets_[big_.size()].reset(keys_, top.keys_begin);
      big_.push_back(depth_);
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
  std::size_t depth_ = 0;  // containers open
  std::vector<OpenObject>& objects_;
  std::vector<std::string_view>& keys_;
  std::deque<KeySet>& sets_;
  std::deque<std::string>& owned_;
  std::vector<std::size_t> big_;   // depths of the open large objects; sets_[i] holds big_[i]'s keys
};

}  // namespace

std::expected<void, StrictJsonError> check_strict_json(std::string_view body) {
  thread_local ScanScratch kept;
  return StrictScan(body, kept).run();
}

}  // namespace trovane::mesh::wire
