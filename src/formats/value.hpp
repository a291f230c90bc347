#pragma once

// The format-neutral document tree that both the TOML and the JSON parser produce and that the
// record reader engine consumes. Keeping the engine on this tree (and not on either syntax) is what
// lets one descriptor per record serve configuration files and control-protocol frames alike.

#include <cstddef>
#include <compare>
#include <cstring>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovane::formats {

// A byte range [begin, end) of the source text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Null exists only in JSON; the TOML parser never produces it.
enum class ValueKind : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table, Null };

// Integers keep sign and magnitude apart so that JSON can carry the whole u64 range and TOML the
// whole i64 range without either being squeezed into the other.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;

  static Integer from_i64(std::int64_t v);
  static Integer from_u64(std::uint64_t v) { return Integer{false, v}; }
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;
  std::string to_string() const;
  friend bool operator==(const Integer&, const Integer&) = default;
};

enum class DatetimeKind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

struct Entry;

struct Value {
  // The one-byte members come first so that they share one word: a large document holds hundreds
  // of thousands of values, and padding is a good part of its memory.
  ValueKind kind = ValueKind::Table;
  bool has_span = true;  // false for tables that exist only implicitly (dotted keys, super-tables)
  bool boolean = false;
  DatetimeKind datetime_kind = DatetimeKind::OffsetDateTime;
  Span span;  // the value's bytes in the source; for a standard table, its header

  Integer integer;
  double floating = 0.0;
  std::string text;  // String: the decoded text; Datetime: its source spelling; Float: its spelling
  std::vector<Value> items;     // Array, in order
  std::vector<Entry> entries;   // Table, in document order

  const Value* find(std::string_view key) const;
};

// The key of a table entry. A large document holds hundreds of thousands of keys and nearly all
// of them are short, so a key of up to 30 bytes lives inline (a std::string of the same size
// keeps only 15) and only a longer one costs an allocation of its own.
class Key {
 public:
  Key() noexcept { bytes_[kTag] = 0; }
  Key(const char* text) : Key(std::string_view(text)) {}
  Key(const std::string& text) : Key(std::string_view(text)) {}
  explicit Key(std::string_view text) {
    if (text.size() > kInline) {
      init_heap(text);
      return;
    }
    if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
    bytes_[kTag] = static_cast<unsigned char>(text.size());
  }
  Key(const Key& other) : Key(other.view()) {}
  Key(Key&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, kSize);
    other.bytes_[kTag] = 0;
  }
  Key& operator=(const Key& other);
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, kSize);
      other.bytes_[kTag] = 0;
    }
    return *this;
  }
  ~Key() { release(); }

  std::string_view view() const noexcept {
    if (!on_heap()) return {reinterpret_cast<const char*>(bytes_), bytes_[kTag]};
    return heap_view();
  }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Key& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) noexcept { return a.view() <=> b.view(); }
  friend std::string operator+(std::string a, const Key& b) { return a.append(b.view()); }
  friend std::string operator+(const char* a, const Key& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Key& a, std::string_view b) { return std::string(a.view()).append(b); }

 private:
  // bytes_[kTag] is the inline length, or kOnHeap; a key on the heap keeps its pointer and size
  // in the first sixteen bytes.
  static constexpr std::size_t kSize = 32, kTag = kSize - 1, kInline = kSize - 2;
  static constexpr unsigned char kOnHeap = 0xFF;
  bool on_heap() const noexcept { return bytes_[kTag] == kOnHeap; }
  void init_heap(std::string_view text);
  std::string_view heap_view() const noexcept;
  void release() noexcept {
    if (on_heap()) free_heap();
  }
  void free_heap() noexcept;

  alignas(8) unsigned char bytes_[kSize];
};

std::ostream& operator<<(std::ostream& out, const Key& key);

struct Entry {
  Key key;
  Span key_span;
  Value value;
};

// "string", "integer", "float", "boolean", "datetime", "array", "table", "null".
std::string_view kind_name(ValueKind kind);

}  // namespace trovane::formats
