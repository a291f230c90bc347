#pragma once

// Descriptor-driven record reading over the neutral document tree (formats/value.hpp).
//
// One `Record` descriptor per record type lists its keys in declaration order, each with its
// presence rule and its value reader. The same descriptor drives
//   - `read`        : any value (table or date-time -> table form, array -> positional form,
//                     anything else -> "invalid type: {found}, expected struct X"),
//   - `read_table`  : the table form,
//   - `read_array`  : the positional form,
// and produces every generic message (unknown, duplicate and missing fields, lengths).
//
// Defaults live in the record type itself, as default member initialisers: a read starts from `T{}`
// and overwrites the members whose keys are given, so an absent defaulted key keeps its default and
// an absent optional member stays `std::nullopt`. `default_x()` of a record is therefore `X{}`.
// Records own everything they hold (strings are copied out of the tree), so a record outlives its
// document. A failed read returns only the error; the partly filled `T` is dropped.
//
// Declaring a record:
//
//   struct TimeoutConfig { std::uint64_t connect_ms = 5000; std::uint64_t tunnel_idle_secs = 1800; };
//
//   constexpr record::Record<TimeoutConfig, 2> kTimeoutRecord{
//       "struct TimeoutConfig",
//       {{
//           record::defaulted<&TimeoutConfig::connect_ms, &record::read_u64>("connect_ms"),
//           record::defaulted<&TimeoutConfig::tunnel_idle_secs, &record::read_u64>("tunnel_idle_secs"),
//       }}};
//
//   Result<TimeoutConfig> deserialize_timeout_config(const Value& v) { return record::read(kTimeoutRecord, v); }
//
// A value reader is any `Result<M> (*)(const Value&)`; the scalar ones are in readers.hpp, and a
// record's own `deserialize_x` is a value reader for the records that hold it.
//
// Order of checks in the table form (entries in document order): undeclared key (unless the record
// skips them), then duplicate key, then the value; after the last entry the first missing required
// key in declaration order. The first fault ends the read. A value error gets the value's span (or
// the key's, for a value without one) unless it has a span already, and the key in front of its
// key path. In the positional form element k is key k; when the elements run out, the first
// remaining key that the positional form requires fails with "invalid length k, expected
// struct X with N elements" (k is the key's position, not the element count).
//
// JSON: a null given for an optional member means absent; for any other member the member's reader
// refuses it like any other wrong type. TOML has no null.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::formats::record {

enum class Presence : std::uint8_t {
  Required,        // absent -> "missing field `k`"; positional form: invalid length
  Defaulted,       // absent -> the member's default initialiser
  Optional,        // absent -> std::nullopt, in both forms
  ArrayRequired,   // absent from a table -> std::nullopt; missing from the positional form -> invalid length
};

enum class UnknownKeys : std::uint8_t {
  Reject,  // "unknown field `k`, expected ..." (every configuration record)
  Skip,    // undeclared keys are passed over unread (envelopes, tolerant protocol records)
};

enum class SurplusElements : std::uint8_t {
  Ignore,  // elements after the last key are not read
  Reject,  // "invalid length n, expected struct X with N elements"
};

// One key of a record, type-erased so that one non-template engine serves every record.
struct FieldDesc {
  std::string_view name;
  Presence presence;
  // Reads `v` into the member of the record object at `out`; on failure fills `err`.
  bool (*read)(const Value& v, void* out, ReadError& err);
  // The member the key fills, one address per member pointer: lets code that holds a member
  // pointer find the key's name (`key_of`) instead of spelling it a second time.
  const void* member = nullptr;
};

namespace detail {

template <class M>
struct member_pointer;
template <class C, class M>
struct member_pointer<M C::*> {
  using record = C;
  using member = M;
};

template <auto Member, auto Reader>
bool read_member(const Value& v, void* out, ReadError& err) {
  using Traits = member_pointer<decltype(Member)>;
  auto r = Reader(v);
  if (!r) {
    err = std::move(r).error();
    return false;
  }
  static_cast<typename Traits::record*>(out)->*Member = std::move(*r);
  return true;
}

template <auto Member>
inline constexpr char member_tag = 0;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <auto Member, auto Reader>
constexpr FieldDesc make_field(std::string_view name, Presence presence) {
  return FieldDesc{name, presence, &detail::read_member<Member, Reader>, &detail::member_tag<Member>};
}

template <auto Member, auto Reader>
constexpr FieldDesc required(std::string_view name) {
  return make_field<Member, Reader>(name, Presence::Required);
}

template <auto Member, auto Reader>
constexpr FieldDesc defaulted(std::string_view name) {
  return make_field<Member, Reader>(name, Presence::Defaulted);
}

// The member must be a std::optional; the reader yields the contained type.
template <auto Member, auto Reader>
constexpr FieldDesc optional(std::string_view name) {
  static_assert(detail::is_optional<typename detail::member_pointer<decltype(Member)>::member>::value,
                "an optional key needs a std::optional member");
  return make_field<Member, Reader>(name, Presence::Optional);
}

template <auto Member, auto Reader>
constexpr FieldDesc array_required(std::string_view name) {
  static_assert(detail::is_optional<typename detail::member_pointer<decltype(Member)>::member>::value,
                "an array-required key needs a std::optional member");
  return make_field<Member, Reader>(name, Presence::ArrayRequired);
}

// A record type's description and keys, without the type.
struct RecordDesc {
  std::string_view description;  // "struct GeneralConfig"
  const FieldDesc* fields;
  std::size_t count;
  UnknownKeys unknown_keys;
  SurplusElements surplus;

  std::string positional_description() const;  // "struct GeneralConfig with 3 elements" ("with 1 element")
};

template <class T, std::size_t N>
struct Record {
  static_assert(N <= 64, "the engine tracks seen keys in one 64-bit mask");
  std::string_view description;
  std::array<FieldDesc, N> fields;
  UnknownKeys unknown_keys = UnknownKeys::Reject;
  SurplusElements surplus = SurplusElements::Ignore;

  constexpr RecordDesc desc() const { return RecordDesc{description, fields.data(), N, unknown_keys, surplus}; }
};

namespace detail {
// Each returns false and fills `err` on failure; `out` points at a value-initialised record.
bool read_any(const RecordDesc& rec, const Value& v, void* out, ReadError& err);
bool read_table(const RecordDesc& rec, const Value& v, void* out, ReadError& err);
bool read_array(const RecordDesc& rec, const Value& v, void* out, ReadError& err);
}  // namespace detail

// deserialize_x: any value.
template <class T, std::size_t N>
Result<T> read(const Record<T, N>& rec, const Value& v) {
  Result<T> out{std::in_place};
  ReadError err;
  if (!detail::read_any(rec.desc(), v, &*out, err)) return std::unexpected(std::move(err));
  return out;
}

// visit_x_table: `v` must be a table (or a date-time, presented as a one-key table).
template <class T, std::size_t N>
Result<T> read_table(const Record<T, N>& rec, const Value& v) {
  Result<T> out{std::in_place};
  ReadError err;
  if (!detail::read_table(rec.desc(), v, &*out, err)) return std::unexpected(std::move(err));
  return out;
}

// visit_x_array: `v` must be an array.
template <class T, std::size_t N>
Result<T> read_array(const Record<T, N>& rec, const Value& v) {
  Result<T> out{std::in_place};
  ReadError err;
  if (!detail::read_array(rec.desc(), v, &*out, err)) return std::unexpected(std::move(err));
  return out;
}

// x_field_from_name: the key's position among the record's keys, or the unknown-field error.
Result<std::size_t> field_from_name(const RecordDesc& rec, std::string_view key);

// The key that fills `Member`, or nothing when the record declares none for it.
template <auto Member>
std::optional<std::string_view> key_of(const RecordDesc& rec) {
  for (std::size_t i = 0; i < rec.count; ++i) {
    if (rec.fields[i].member == &detail::member_tag<Member>) return rec.fields[i].name;
  }
  return std::nullopt;
}

// What a tolerant read found: every declared key that the table holds with a value its reader
// takes, and the other members at their defaults. For a display of a document from a peer that
// may be older or newer than this program: it shows what it can instead of refusing the whole.
template <class T>
struct Partial {
  T value{};
  RecordDesc desc{};
  std::uint64_t present = 0;  // bit k: key k was read

  template <auto Member>
  bool has() const {
    for (std::size_t i = 0; i < desc.count; ++i) {
      if (desc.fields[i].member == &detail::member_tag<Member>) return (present >> i) & 1u;
    }
    return false;
  }
};

namespace detail {
std::uint64_t read_present(const RecordDesc& rec, const Value& v, void* out);
}  // namespace detail

// Any value: a table gives what it can, anything else gives nothing read. Undeclared keys are
// passed over, whatever the record says about them.
template <class T, std::size_t N>
Partial<T> read_partial(const Record<T, N>& rec, const Value& v) {
  Partial<T> out;
  out.desc = rec.desc();
  out.present = detail::read_present(out.desc, v, &out.value);
  return out;
}

}  // namespace trovane::formats::record
