#pragma once

// Enumerations without data, read from either written form:
//   - a string holding the variant name, matched byte for byte;
//   - a table with exactly one entry whose key is the variant name and whose value is empty
//     (an empty table or an empty array).
// Anything else is "wanted string or table". An unknown name is
// "unknown variant `x`, expected one of `a`, `b`, ..." with the variants in declaration order.
//
//   constexpr record::Enumeration<IpVersion, 2> kIpVersion{{{{"dual", IpVersion::Dual},
//                                                           {"ipv4", IpVersion::Ipv4}}}};
//   Result<IpVersion> deserialize_ip_version(const Value& v) { return record::read_enum(kIpVersion, v); }

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::formats::record {

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
struct Enumeration {
  std::array<Variant<E>, N> variants;
  // The names in declaration order, for messages.
  constexpr std::array<std::string_view, N> names() const {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = variants[i].name;
    return out;
  }
};

namespace detail {
// The variant index named by `v` (either form), or the enumeration error.
Result<std::size_t> read_variant_index(std::span<const std::string_view> names, const Value& v);
Result<std::size_t> variant_index_from_name(std::span<const std::string_view> names, std::string_view name);
}  // namespace detail

// deserialize_e
template <class E, std::size_t N>
Result<E> read_enum(const Enumeration<E, N>& e, const Value& v) {
  const auto names = e.names();
  auto index = detail::read_variant_index(names, v);
  if (!index) {
    index.error().set_span_if_none(v);
    return std::unexpected(std::move(index).error());
  }
  return e.variants[*index].value;
}

// e_from_name
template <class E, std::size_t N>
Result<E> enum_from_name(const Enumeration<E, N>& e, std::string_view name) {
  const auto names = e.names();
  auto index = detail::variant_index_from_name(names, name);
  if (!index) return std::unexpected(std::move(index).error());
  return e.variants[*index].value;
}

// The written name of a variant (for writers and messages).
template <class E, std::size_t N>
constexpr std::string_view enum_name(const Enumeration<E, N>& e, E value) {
  for (const auto& variant : e.variants) {
    if (variant.value == value) return variant.name;
  }
  return {};
}

}  // namespace trovane::formats::record
