/*
 * Implements sign-and-magnitude integer conversion, heap storage for long keys, lookup of a table
 * entry by key, and the display names of value kinds. A conversion that does not fit returns
 * nullopt rather than wrapping. A heap key's pointer and length are copied into and out of its raw
 * byte buffer with memcpy.
 */
#include "formats/value.hpp"

#include <cstring>
#include <limits>
#include <ostream>

namespace trovane::formats {

Integer Integer::from_i64(std::int64_t v) {
  if (v >= 0) return Integer{false, static_cast<std::uint64_t>(v)};
  // Negate in unsigned arithmetic: -INT64_MIN does not fit in int64.
  return Integer{true, std::uint64_t{0} - static_cast<std::uint64_t>(v)};
}

std::optional<std::int64_t> Integer::to_i64() const {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // A negative value may reach magnitude 2^63: INT64_MIN has that magnitude, and 0 - 2^63 in u64
  // is 2^63, which converts back to INT64_MIN.
  if (magnitude > max + 1) return std::nullopt;
  return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
}

std::optional<std::uint64_t> Integer::to_u64() const {
  // A negative zero, {true, 0}, converts to 0 here, and to_string prints it without a sign.
  if (negative && magnitude != 0) return std::nullopt;
  return magnitude;
}

std::string Integer::to_string() const {
  std::string digits = std::to_string(magnitude);
  return negative && magnitude != 0 ? "-" + digits : digits;
}

// The buffer has no terminator; its size is stored after the pointer, and kOnHeap in the tag marks
// this layout for view and release.
void Key::init_heap(std::string_view text) {
  char* heap = new char[text.size()];
  std::memcpy(heap, text.data(), text.size());
  const std::size_t size = text.size();
  std::memcpy(bytes_, &heap, sizeof heap);
  std::memcpy(bytes_ + sizeof heap, &size, sizeof size);
  bytes_[kTag] = kOnHeap;
}

Key& Key::operator=(const Key& other) {
  // Builds a copy first, then move-assigns it, which releases any heap buffer this key held.
  if (this != &other) *this = Key(other.view());
  return *this;
}

std::string_view Key::heap_view() const noexcept {
  const char* heap = nullptr;
  std::size_t size = 0;
  std::memcpy(&heap, bytes_, sizeof heap);
  std::memcpy(&size, bytes_ + sizeof heap, sizeof size);
  return {heap, size};
}

void Key::free_heap() noexcept {
  char* heap = nullptr;
  std::memcpy(&heap, bytes_, sizeof heap);
  delete[] heap;
  // Zeroing the tag leaves an empty inline key, so a later release frees nothing.
  bytes_[kTag] = 0;
}

std::ostream& operator<<(std::ostream& out, const Key& key) { return out << key.view(); }

const Value* Value::find(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::String: return "string";
    case ValueKind::Integer: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::Boolean: return "boolean";
    case ValueKind::Datetime: return "datetime";
    case ValueKind::Array: return "array";
    case ValueKind::Table: return "table";
    case ValueKind::Null: return "null";
  }
  return "value";
}

}  // namespace trovane::formats
