#include "commons/storage/storage_paths.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "commons/os_error.hpp"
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
  return {};
}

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

}  // namespace trovane::commons::storage
