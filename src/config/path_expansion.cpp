/*
 * Expands shell-style references in operator-written path text and makes the result absolute.
 * expand_variables scans the text byte by byte, handling "$$", "${NAME}", "${NAME:-default}" and
 * bare "$NAME", whose end name_end finds by Unicode class, and asks lookup_var for each value.
 * expand_path_text then replaces a leading "~". resolve_absolute_path runs both steps and joins a
 * relative result to the working directory through join_to_cwd, while absolute_without_expansion
 * does only the join.
 */
#include "config/path_expansion.hpp"

#include <pwd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <vector>

#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/text.hpp"

namespace trovane::config {

namespace fs = std::filesystem;
using commons::storage::contains_nul;
using commons::storage::is_valid_utf8;

namespace {

// A name character is an underscore, any alphabetic code point, or a decimal, letter or other
// number. A digit may also come first, so "$1x" names "1x".
bool is_name_char(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// End of the longest run of name characters starting at `i`.
std::size_t name_end(std::string_view text, std::size_t i) {
  // U8_NEXT decodes one code point and advances `next`. A malformed sequence yields a negative
  // `c`, which ends the name before it. The result is a byte offset; for example, for "$ab/"
  // starting at 1 it returns 3.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto pos = static_cast<int32_t>(i);
  while (pos < length) {
    int32_t next = pos;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !is_name_char(c)) break;
    pos = next;
  }
  return static_cast<std::size_t>(pos);
}

// The variable's value, or the lookup failure's message. `has_default` turns both failures into
// "use the default" (signalled by an empty optional inside the expected).
std::expected<std::optional<std::string>, std::string> lookup_var(const std::string& name, bool has_default) {
  // A name holding a NUL byte counts as unset, since getenv would see only the part before it. A
  // variable that is set but empty counts as found, so "${X:-d}" with an empty X gives empty text,
  // not "d".
  const char* value = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
  if (value == nullptr) {
    if (has_default) return std::nullopt;
    return std::unexpected(fmt::format("error looking key '{}' up: environment variable not found", name));
  }
  std::string_view v(value);
  if (!is_valid_utf8(v)) {
    if (has_default) return std::nullopt;
    return std::unexpected(fmt::format("error looking key '{}' up: environment variable was not valid unicode: {}",
                                       name, commons::debug_quote(v)));
  }
  return std::string(v);
}

std::expected<std::string, std::string> expand_variables(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A "$" that is the last byte stays literal.
    if (i + 1 >= text.size()) {
      out.push_back('$');
      ++i;
      continue;
    }
    const char next = text[i + 1];
    if (next == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (next == '{') {
      // Without a closing brace, the "${" is copied as text and scanning resumes right after it,
      // so "${A" comes out unchanged and A is never looked up.
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.append("${");
        i += 2;
        continue;
      }
      std::string_view inner = text.substr(i + 2, close - (i + 2));
      // The search starts at index 1, so a name has at least one byte. "${A:-x:-y}" splits at the
      // first ":-", giving the name "A" and the default "x:-y". The default is appended as
      // written, without further expansion. A braced name is not checked with is_name_char:
      // everything up to the first "}" counts as the name.
      const std::size_t sep = inner.size() > 1 ? inner.find(":-", 1) : std::string_view::npos;
      const bool has_default = sep != std::string_view::npos;
      const std::string name(has_default ? inner.substr(0, sep) : inner);
      auto value = lookup_var(name, has_default);
      if (!value) return std::unexpected(value.error());
      if (value->has_value()) {
        out.append(**value);
      } else {
        out.append(inner.substr(sep + 2));
      }
      i = close + 1;
      continue;
    }
    // A "$" followed by no name character, as in "$/", stays literal. A bare name has no default,
    // so an unset one is an error.
    const std::size_t end = name_end(text, i + 1);
    if (end == i + 1) {
      out.push_back('$');
      ++i;
      continue;
    }
    auto value = lookup_var(std::string(text.substr(i + 1, end - (i + 1))), false);
    if (!value) return std::unexpected(value.error());
    out.append(**value);
    i = end;
  }
  return out;
}

std::expected<fs::path, StoragePathError> join_to_cwd(fs::path path) {
  // Only a leading "/" counts as absolute. An empty path becomes the working directory itself.
  if (!path.empty() && path.native().front() == '/') return path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(StoragePathError::current_dir(ec));
  if (path.empty()) return cwd;
  return cwd / path;
}

}  // namespace

std::optional<std::string> lookup_home_dir() {
  // A HOME that is set and non-empty but not valid UTF-8 gives nothing at once. The password
  // database is consulted only when HOME is unset or empty.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    if (!is_valid_utf8(home)) return std::nullopt;
    return std::string(home);
  }
  // When sysconf gives no positive size, a 16384-byte buffer is used instead. Any failure of
  // getpwuid_r, or a missing entry, gives nothing.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || !is_valid_utf8(found->pw_dir)) return std::nullopt;
  return std::string(found->pw_dir);
}

std::expected<std::string, StoragePathError> expand_path_text(std::string_view text) {
  auto expanded = expand_variables(text);
  if (!expanded) return std::unexpected(StoragePathError::expand(std::string(text), expanded.error()));
  std::string result = std::move(*expanded);
  // The tilde is replaced only when the original text starts with "~" and the result is "~" or
  // starts with "~/". So "~user/x" is kept as it is, and so is a variable that expands to "~/x".
  // With HOME=/home/a, "~/x" becomes "/home/a/x". If no home is found, the "~" stays.
  if (text.starts_with('~') && (result == "~" || result.starts_with("~/"))) {
    if (auto home = lookup_home_dir()) result = *home + result.substr(1);
  }
  return result;
}

std::expected<fs::path, StoragePathError> resolve_absolute_path(std::string_view text) {
  if (contains_nul(text)) return std::unexpected(StoragePathError::nul_byte(std::string(text)));
  // Text that is not valid UTF-8 is joined as raw bytes and skips both variable and tilde
  // expansion.
  if (!is_valid_utf8(text)) return join_to_cwd(fs::path(std::string(text)));
  auto expanded = expand_path_text(text);
  if (!expanded) return std::unexpected(expanded.error());
  // The expanded text is checked for NUL once more before it becomes a path.
  if (contains_nul(*expanded)) return std::unexpected(StoragePathError::nul_byte(*expanded));
  return join_to_cwd(fs::path(std::move(*expanded)));
}

std::expected<fs::path, StoragePathError> absolute_without_expansion(const fs::path& path) {
  if (contains_nul(path.native())) return std::unexpected(StoragePathError::nul_byte(path.native()));
  return join_to_cwd(path);
}

}  // namespace trovane::config
