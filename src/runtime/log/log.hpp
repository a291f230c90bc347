#pragma once

// Structured log events: a fixed message, a target (module path or dotted component name) and
// named fields in declaration order. Cheap to include; the output side lives in logger.hpp.
//
//   log::info("trovane::cli", "File descriptor limits", {{"soft", soft}, {"hard", hard}});

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace trovane::runtime::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A field's value, borrowed for the duration of the call (events are formatted synchronously).
class FieldValue {
 public:
  struct Absent {};
  using Storage = std::variant<Absent, std::string_view, std::string, std::int64_t, std::uint64_t, double, bool>;

  FieldValue(const char* s) : v_(std::string_view(s)) {}
  FieldValue(std::string_view s) : v_(s) {}
  FieldValue(const std::string& s) : v_(std::string_view(s)) {}
  FieldValue(std::string&& s) : v_(std::move(s)) {}
  FieldValue(const std::filesystem::path& p) : v_(p.string()) {}
  FieldValue(bool b) : v_(b) {}
  FieldValue(double d) : v_(d) {}
  FieldValue(float d) : v_(static_cast<double>(d)) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FieldValue(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  FieldValue(I i) : v_(static_cast<std::uint64_t>(i)) {}
  template <typename T>
  FieldValue(const std::optional<T>& o) : v_(Absent{}) {
    if (o) v_ = FieldValue(*o).v_;
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

// Whether an event of this level would be recorded (false before logging is installed).
bool enabled(Level level);

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Trace)) emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Debug)) emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Info)) emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Warn)) emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Error)) emit(Level::Error, target, message, fields);
}

}  // namespace trovane::runtime::log
