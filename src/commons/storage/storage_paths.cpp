/*
 * Turns path text into absolute paths and keeps them out of the state directory's reserved areas.
 * Text from options, environment and configuration is expanded ($NAME, ${NAME}, ${NAME:-default},
 * $$, a leading ~) and joined to the working, config or state directory. Reserved checks compare
 * both sides after normalization. resolve_state_dir and resolve_config_path pick sources,
 * resolve_start_storage_paths builds StoragePaths once, and the relative resolvers use it
 * afterwards.
 */
#include "commons/storage/storage_paths.hpp"

#include <pwd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <vector>

#include "commons/os_error.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/text.hpp"

namespace trovane::commons::storage {

namespace fs = std::filesystem;

std::string DefaultStateDirError::message() const {
  switch (kind_) {
    case Kind::NoHome:
      return "cannot resolve $HOME for default state_dir; set TROVANE_STATE_DIR or pass --state-dir";
    case Kind::NotAbsolute:
      return fmt::format("expected an absolute path, got: {}", value_);
  }
  // Reached only for a Kind value outside the enumerators, which yields an empty message.
  return {};
}

// Each factory fills only the fields message() reads for its kind, so inner_ is set only by
// default_state_dir.
StoragePathError StoragePathError::current_dir(std::error_code source) {
  StoragePathError e;
  e.kind_ = Kind::CurrentDir;
  e.source_ = source;
  return e;
}

StoragePathError StoragePathError::empty_path() {
  StoragePathError e;
  e.kind_ = Kind::EmptyPath;
  return e;
}

StoragePathError StoragePathError::reserved(fs::path path) {
  StoragePathError e;
  e.kind_ = Kind::Reserved;
  e.path_ = std::move(path);
  return e;
}

StoragePathError StoragePathError::expand(std::string path, std::string message) {
  StoragePathError e;
  e.kind_ = Kind::Expand;
  e.path_ = fs::path(std::move(path));
  e.text_ = std::move(message);
  return e;
}

StoragePathError StoragePathError::config_no_parent(fs::path config_path) {
  StoragePathError e;
  e.kind_ = Kind::ConfigNoParent;
  e.path_ = std::move(config_path);
  return e;
}

StoragePathError StoragePathError::default_state_dir(DefaultStateDirError inner) {
  StoragePathError e;
  e.kind_ = Kind::DefaultStateDir;
  e.inner_ = std::move(inner);
  return e;
}

StoragePathError StoragePathError::nul_byte(std::string path) {
  StoragePathError e;
  e.kind_ = Kind::NulByte;
  e.text_ = std::move(path);
  return e;
}

std::string StoragePathError::message() const {
  switch (kind_) {
    case Kind::CurrentDir:
      return fmt::format("failed to resolve current working directory: {}", io_error_text(source_));
    case Kind::EmptyPath:
      return "managed path must not be empty";
    case Kind::Reserved:
      return fmt::format("path {} is reserved for Trovane internal state", display_path(path_));
    case Kind::Expand:
      return fmt::format("failed to expand path `{}`: {}", display_path(path_), text_);
    case Kind::ConfigNoParent:
      return fmt::format("config path has no parent directory: {}", display_path(path_));
    case Kind::DefaultStateDir:
      return fmt::format("failed to resolve default state_dir: {}", inner_->message());
    case Kind::NulByte:
      return fmt::format("path {} contains a NUL byte", debug_quote(text_));
  }
  return {};
}

// Symlinks are resolved as far as the path exists, so two spellings of one location compare equal
// even before its tail is created. Example: for /a/b/c where only /a exists and canonicalizes to
// /x/a, canonical fails twice, succeeds for /a, and the rest b/c is appended to give /x/a/b/c.
fs::path normalize_path_for_comparison(const fs::path& path) {
  // Canonicalise the longest ancestor that exists, then append what lies below it.
  fs::path intermediate = path;
  fs::path candidate = path;
  for (;;) {
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    if (!ec) {
      fs::path rest = path.lexically_relative(candidate);
      intermediate = canonical;
      if (!rest.empty() && rest != ".") intermediate /= rest;
      break;
    }
    fs::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) break;
    candidate = parent;
  }

  // Lexical pass: drops '.' and empty components, and lets '..' remove one component but never
  // climb above the root or a relative start.
  fs::path out;
  for (const auto& component : intermediate) {
    if (component == ".") continue;
    if (component == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    if (component.empty()) continue;
    out /= component;
  }
  return out;
}

// Reserved means equal to or below one of the three areas, compared component by component, so
// /s/identity/key is refused while /s/identity-backup is not; config.previous.toml is refused only
// as that exact file. The error carries the path as given, not its normalized form.
std::expected<void, StoragePathError> check_reserved_state_path(const fs::path& path, const fs::path& state_dir) {
  const fs::path p = normalize_path_for_comparison(path);
  const fs::path s = normalize_path_for_comparison(state_dir);
  for (std::string_view area : {"switches", "identity", "system-service"}) {
    const fs::path reserved = s / area;
    auto pi = p.begin();
    auto ri = reserved.begin();
    for (; ri != reserved.end() && pi != p.end(); ++ri, ++pi) {
      if (*ri != *pi) break;
    }
    if (ri == reserved.end()) return std::unexpected(StoragePathError::reserved(path));
  }
  if (p.native() == (s / "config.previous.toml").native()) return std::unexpected(StoragePathError::reserved(path));
  return {};
}

namespace {

// Characters that may continue a $NAME: underscore, anything Unicode marks alphabetic, and the
// decimal-digit, letter-number and other-number categories.
bool is_name_char(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// End of the longest run of name characters starting at `i`.
std::size_t name_end(std::string_view text, std::size_t i) {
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
  // A name holding a NUL would reach getenv cut short and match a different variable, so it is
  // treated as unset.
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

// A trailing $ and a $ before a non-name character stay literal, $$ becomes $, and ${ with no
// closing brace is copied as is. ${NAME} and $NAME must be set to valid UTF-8 or the whole
// expansion fails; ${NAME:-default} then uses the default, unexpanded. The first } closes it, so a
// default cannot contain one.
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
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.append("${");
        i += 2;
        continue;
      }
      std::string_view inner = text.substr(i + 2, close - (i + 2));
      // Searching from index 1 keeps a leading :- inside the name, so ${:-x} looks up a variable
      // named ':-x' instead of defaulting.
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
    const std::size_t end = name_end(text, i + 1);
    if (end == i + 1) {
      out.push_back('$');
      ++i;
      continue;
    }
    // $NAME takes the longest run of name characters, so in $HOME/x the slash ends the name.
    auto value = lookup_var(std::string(text.substr(i + 1, end - (i + 1))), false);
    if (!value) return std::unexpected(value.error());
    out.append(**value);
    i = end;
  }
  return out;
}

// Absolute means a leading slash; an empty path becomes the working directory itself.
std::expected<fs::path, StoragePathError> join_to_cwd(fs::path path) {
  if (!path.empty() && path.native().front() == '/') return path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(StoragePathError::current_dir(ec));
  if (path.empty()) return cwd;
  return cwd / path;
}

}  // namespace

// A non-empty HOME wins, and if it is not valid UTF-8 the lookup ends with nullopt rather than
// falling back; an unset or empty HOME falls back to the real user's password entry.
std::optional<std::string> lookup_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    if (!is_valid_utf8(home)) return std::nullopt;
    return std::string(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it reports no limit, so a 16384-byte buffer is used instead.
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
  // Only a ~ written in the text itself is expanded, alone or before a slash: ~user stays, and a
  // $VAR expanding to ~/x is untouched. With HOME=/home/op, ~/certs becomes /home/op/certs; with
  // no home the ~ stays literal.
  if (text.starts_with('~') && (result == "~" || result.starts_with("~/"))) {
    if (auto home = lookup_home_dir()) result = *home + result.substr(1);
  }
  return result;
}

// Text that is not valid UTF-8 skips expansion and is only joined to the working directory.
// Expanded text is checked for NUL again before it becomes a path.
std::expected<fs::path, StoragePathError> resolve_absolute_path(std::string_view text) {
  if (contains_nul(text)) return std::unexpected(StoragePathError::nul_byte(std::string(text)));
  if (!is_valid_utf8(text)) return join_to_cwd(fs::path(std::string(text)));
  auto expanded = expand_path_text(text);
  if (!expanded) return std::unexpected(expanded.error());
  if (contains_nul(*expanded)) return std::unexpected(StoragePathError::nul_byte(*expanded));
  return join_to_cwd(fs::path(std::move(*expanded)));
}

// For values that are paths already: $ and ~ stay literal.
std::expected<fs::path, StoragePathError> absolute_without_expansion(const fs::path& path) {
  if (contains_nul(path.native())) return std::unexpected(StoragePathError::nul_byte(path.native()));
  return join_to_cwd(path);
}

namespace {

// An environment variable that is set, valid UTF-8 and not empty.
std::optional<std::string> usable_env(const char* name) {
  const char* value = std::getenv(name);
  // Empty or non-UTF-8 values count as unset, so the caller falls through to its next source.
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

fs::path join_or_absolute(const fs::path& base, const std::string& expanded) {
  if (!expanded.empty() && expanded.front() == '/') return fs::path(expanded);
  if (expanded.empty()) return base;
  return base / expanded;
}

}  // namespace

// Sources in order: the option, TROVANE_STATE_DIR (both expanded and joined to the working
// directory), the root directory when running as root, XDG_STATE_HOME/trovane, then
// HOME/.local/state/trovane. An empty option resolves to the working directory. A relative
// XDG_STATE_HOME or HOME is an error, not a fallback.
std::expected<fs::path, StoragePathError> resolve_state_dir_as(const std::optional<std::string>& option,
                                                               bool effective_root) {
  if (option) return resolve_absolute_path(*option);
  if (auto env = usable_env("TROVANE_STATE_DIR")) return resolve_absolute_path(*env);
  if (effective_root) return fs::path(kRootStateDir);
  // The values of XDG_STATE_HOME and HOME are paths already; expanding them would turn a "$" in a
  // home directory into a variable lookup.
  if (auto xdg = usable_env("XDG_STATE_HOME")) {
    if (xdg->front() != '/') return std::unexpected(StoragePathError::default_state_dir(DefaultStateDirError::not_absolute(*xdg)));
    return absolute_without_expansion(fs::path(*xdg) / "trovane");
  }
  auto home = usable_env("HOME");
  if (!home) return std::unexpected(StoragePathError::default_state_dir(DefaultStateDirError::no_home()));
  if (home->front() != '/') return std::unexpected(StoragePathError::default_state_dir(DefaultStateDirError::not_absolute(*home)));
  return absolute_without_expansion(fs::path(*home) / ".local" / "state" / "trovane");
}

std::expected<fs::path, std::string> resolve_state_dir(const std::optional<std::string>& state_dir_option) {
  // The root default depends on the effective user ID; failures are flattened to their message
  // text.
  auto resolved = resolve_state_dir_as(state_dir_option, ::geteuid() == 0);
  if (!resolved) return std::unexpected(resolved.error().message());
  return *resolved;
}

std::string ConfigPathChoice::display() const { return display_path(path); }

// An empty option falls through to TROVANE_CONF_PATH. The flag records whether the path came from
// the operator, which later decides whether it is expanded; the default file inside the state
// directory never is.
ConfigPathChoice resolve_config_path(const std::optional<std::string>& config_option, const fs::path& state_dir) {
  if (config_option && !config_option->empty()) return ConfigPathChoice{fs::path(*config_option), true};
  if (auto env = usable_env("TROVANE_CONF_PATH")) return ConfigPathChoice{fs::path(*env), true};
  return ConfigPathChoice{state_dir / kConfigFileName, false};
}

std::expected<StoragePaths, StoragePathError> resolve_start_storage_paths(const ConfigPathChoice& config,
                                                                          const fs::path& state_dir) {
  auto config_path = config.operator_text ? resolve_absolute_path(config.path.native())
                                          : absolute_without_expansion(config.path);
  if (!config_path) return std::unexpected(config_path.error());
  // A path with nothing after its root, such as /, has no parent to hold the config.
  if (!config_path->has_relative_path()) return std::unexpected(StoragePathError::config_no_parent(*config_path));
  fs::path config_dir = config_path->parent_path();
  if (config_dir.empty()) return std::unexpected(StoragePathError::config_no_parent(*config_path));
  auto state = absolute_without_expansion(state_dir);
  if (!state) return std::unexpected(state.error());
  if (auto reserved = check_reserved_state_path(*config_path, *state); !reserved) {
    return std::unexpected(reserved.error());
  }
  return StoragePaths{*config_path, std::move(config_dir), std::move(*state)};
}

// Only config_dir changes; config_path and state_dir are kept from the running instance and no
// reserved check is made.
std::expected<StoragePaths, StoragePathError> resolve_reload_paths(const StoragePaths& instance,
                                                                   const fs::path& config_dir) {
  auto dir = absolute_without_expansion(config_dir);
  if (!dir) return std::unexpected(dir.error());
  StoragePaths paths = instance;
  paths.config_dir = std::move(*dir);
  return paths;
}

// Paths named in the configuration resolve against config_dir after expansion. Empty text is
// accepted here and yields config_dir itself.
std::expected<fs::path, StoragePathError> resolve_config_relative_path(const StoragePaths& paths,
                                                                       std::string_view text) {
  if (contains_nul(text)) return std::unexpected(StoragePathError::nul_byte(std::string(text)));
  auto expanded = expand_path_text(text);
  if (!expanded) return std::unexpected(expanded.error());
  fs::path result = join_or_absolute(paths.config_dir, *expanded);
  if (auto reserved = check_reserved_state_path(result, paths.state_dir); !reserved) {
    return std::unexpected(reserved.error());
  }
  return result;
}

std::expected<fs::path, StoragePathError> resolve_state_relative_path(const fs::path& state_dir,
                                                                      std::string_view text) {
  if (text.empty()) return std::unexpected(StoragePathError::empty_path());
  if (contains_nul(text)) return std::unexpected(StoragePathError::nul_byte(std::string(text)));
  auto expanded = expand_path_text(text);
  if (!expanded) return std::unexpected(expanded.error());
  fs::path result = join_or_absolute(state_dir, *expanded);
  if (auto reserved = check_reserved_state_path(result, state_dir); !reserved) {
    return std::unexpected(reserved.error());
  }
  return result;
}

}  // namespace trovane::commons::storage
