#pragma once

// A record's keys declared once for reading and for writing compact JSON. Each key pairs the
// reading descriptor of formats/record (name, presence, reader) with a value writer, so one
// declaration drives both directions and the member order of the writer is the order the reader
// declares:
//
//   inline constexpr auto kEndpoint = json::codec<Endpoint>(
//       "struct Endpoint", {
//           json::required<&Endpoint::relay_id, &record::read_string, &write_text>("relay_id"),
//           json::optional<&Endpoint::port, &record::read_u16, &json::write_u64>("port"),
//       });
//   record::read(kEndpoint.reader, value);   // reading, as with any record descriptor
//   json::write_record(out, kEndpoint, e);  // {"relay_id":"…","port":null}
//
// A value writer is `void (std::string& out, const M& value)`, or returns `Written` when it can
// find the value invalid. An optional member's writer is given the contained value; an absent one
// is written as null, or left out for a key wrapped in `omit_when_absent`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "formats/record/record.hpp"

namespace trovane::formats::json {

// What a value writer did.
enum class Written : std::uint8_t {
  Value,    // appended the value
  Absent,   // an optional member without a value: appended nothing
  Invalid,  // appended a value that the record's own reader would refuse
};

struct FieldWriter {
  // Appends the member's value of the record object at `in`.
  Written (*write)(const void* in, std::string& out) = nullptr;
  bool omit_when_absent = false;  // an absent optional member is left out instead of null
};

// One key: its reading descriptor and its writer.
struct Field {
  record::FieldDesc read;
  FieldWriter write;
};

template <class T, std::size_t N>
struct Codec {
  record::Record<T, N> reader;
  std::array<FieldWriter, N> writers;
};

namespace detail {

template <auto Writer, class M>
Written write_value(std::string& out, const M& value) {
  if constexpr (std::is_void_v<decltype(Writer(out, value))>) {
    Writer(out, value);
    return Written::Value;
  } else {
    return Writer(out, value);
  }
}

template <auto Member, auto Writer>
Written write_member(const void* in, std::string& out) {
  using Traits = record::detail::member_pointer<decltype(Member)>;
  const auto& value = static_cast<const typename Traits::record*>(in)->*Member;
  if constexpr (record::detail::is_optional<typename Traits::member>::value) {
    if (!value) return Written::Absent;
    return write_value<Writer>(out, *value);
  } else {
    return write_value<Writer>(out, value);
  }
}

}  // namespace detail

template <auto Member, auto Reader, auto Writer>
constexpr Field required(std::string_view name) {
  return {record::required<Member, Reader>(name), {&detail::write_member<Member, Writer>}};
}

template <auto Member, auto Reader, auto Writer>
constexpr Field defaulted(std::string_view name) {
  return {record::defaulted<Member, Reader>(name), {&detail::write_member<Member, Writer>}};
}

template <auto Member, auto Reader, auto Writer>
constexpr Field optional(std::string_view name) {
  return {record::optional<Member, Reader>(name), {&detail::write_member<Member, Writer>}};
}

template <auto Member, auto Reader, auto Writer>
constexpr Field array_required(std::string_view name) {
  return {record::array_required<Member, Reader>(name), {&detail::write_member<Member, Writer>}};
}

// An optional key written only when its member has a value.
constexpr Field omit_when_absent(Field field) {
  field.write.omit_when_absent = true;
  return field;
}

template <class T, std::size_t N>
constexpr Codec<T, N> codec(std::string_view description, const Field (&fields)[N],
                            record::UnknownKeys unknown_keys = record::UnknownKeys::Reject,
                            record::SurplusElements surplus = record::SurplusElements::Ignore) {
  Codec<T, N> out{};
  out.reader.description = description;
  out.reader.unknown_keys = unknown_keys;
  out.reader.surplus = surplus;
  for (std::size_t i = 0; i < N; ++i) {
    out.reader.fields[i] = fields[i].read;
    out.writers[i] = fields[i].write;
  }
  return out;
}

// Appends `"name":value` for every key over the record object at `value`, comma separated, with a
// comma before the first when `after_member`. Gives the name of the first key whose writer found
// its value invalid (the bytes written are then of no use).
std::optional<std::string_view> write_record_members(std::string& out, const record::RecordDesc& rec,
                                                     const FieldWriter* writers, const void* value, bool after_member);

template <class T, std::size_t N>
std::optional<std::string_view> write_record_members(std::string& out, const Codec<T, N>& codec, const T& value,
                                                     bool after_member) {
  return write_record_members(out, codec.reader.desc(), codec.writers.data(), &value, after_member);
}

// The record as one JSON object.
template <class T, std::size_t N>
std::optional<std::string_view> write_record(std::string& out, const Codec<T, N>& codec, const T& value) {
  out.push_back('{');
  auto invalid = write_record_members(out, codec, value, false);
  out.push_back('}');
  return invalid;
}

// Value writers for members that hold more than a scalar. Each is a constant object, so that it
// can stand where a key takes its writer:
//   json::required<&Listing::nodes, &record::read_list<&read_node>, json::write_list<json::write_record_value<kNode>>>("nodes")

// A JSON array of the items, each written by `Each`; invalid when any item is.
template <auto Each>
struct ListWriter {
  template <class C>
  Written operator()(std::string& out, const C& items) const {
    Written result = Written::Value;
    out.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out.push_back(',');
      first = false;
      if (detail::write_value<Each>(out, item) == Written::Invalid) result = Written::Invalid;
    }
    out.push_back(']');
    return result;
  }
};
template <auto Each>
inline constexpr ListWriter<Each> write_list{};

// A member that is itself a record, as a nested object.
template <const auto& Declared>
struct RecordValueWriter {
  template <class T>
  Written operator()(std::string& out, const T& value) const {
    return write_record(out, Declared, value) ? Written::Invalid : Written::Value;
  }
};
template <const auto& Declared>
inline constexpr RecordValueWriter<Declared> write_record_value{};

// The reader to pair with `write_record_value`: the nested object read by the same declaration.
template <const auto& Declared>
auto read_record_value(const Value& v) {
  return record::read(Declared.reader, v);
}

}  // namespace trovane::formats::json
