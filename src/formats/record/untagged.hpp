#pragma once

// A value that may take one of several shapes (a text, or a table, or a list of tables...). Each
// alternative is tried in order on the same value; the first that reads wins. When none does, the
// errors of the attempts are dropped and the one error is
// "data did not match any variant of untagged enum {name}", with the span of the value.
//
//   Result<Rule> read_rule(const Value& v) {
//     return record::read_untagged<Rule, &read_shorthand, &read_full, &read_full_list>(v, "RuleValue");
//   }
//
// The neutral tree is never consumed by reading, so no copy of the value is needed between tries.

#include <string_view>

#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::formats::record {

template <class Out, auto... Alternatives>
Result<Out> read_untagged(const Value& v, std::string_view enum_name) {
  static_assert(sizeof...(Alternatives) > 0);
  std::optional<Out> out;
  // Stops at the first alternative that reads; its value is converted to Out.
  (void)((([&] {
            auto r = Alternatives(v);
            if (!r) return false;
            out.emplace(std::move(*r));
            return true;
          }()) ||
          ...));
  if (out) return std::move(*out);
  ReadError err = errors::untagged_no_match(enum_name);
  err.set_span_if_none(v);
  return std::unexpected(std::move(err));
}

}  // namespace trovane::formats::record
