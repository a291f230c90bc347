/*
 * Builds each variant of the service error through a named factory that fills only the fields its
 * message reads, and renders the text in message() by switching on the kind. Fields are shared
 * across variants by role: name_ holds the instance name, the platform or the InvalidSpec text,
 * detail_ and extra_ hold the free-text parts, and path_, databases_ and pids_ hold locations and
 * processes. Any field a factory leaves unset stays empty, so the accessors return empty values
 * for fields a variant does not use.
 */
#include "system_service/service_error.hpp"

#include <fmt/format.h>

#include "commons/os_error.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/text.hpp"

namespace trovane::system_service {

using commons::debug_quote;
using commons::storage::display_path;

// The platform string goes into name_, which the PlatformUnsupported text prints after "not
// supported on".
SystemServiceError SystemServiceError::platform_unsupported(std::string platform) {
  SystemServiceError e(Kind::PlatformUnsupported);
  e.name_ = std::move(platform);
  return e;
}

// The spec complaint is kept verbatim in name_; message() only prefixes it with the variant name.
SystemServiceError SystemServiceError::invalid_spec(std::string text) {
  SystemServiceError e(Kind::InvalidSpec);
  e.name_ = std::move(text);
  return e;
}

SystemServiceError SystemServiceError::invalid_name(std::string name) {
  SystemServiceError e(Kind::InvalidName);
  e.name_ = std::move(name);
  return e;
}

// Only the path is kept; the rendered text itself supplies the advice to pass --force.
SystemServiceError SystemServiceError::definition_conflict(std::filesystem::path path) {
  SystemServiceError e(Kind::DefinitionConflict);
  e.path_ = std::move(path);
  return e;
}

SystemServiceError SystemServiceError::definition_outdated(std::filesystem::path path) {
  SystemServiceError e(Kind::DefinitionOutdated);
  e.path_ = std::move(path);
  return e;
}

// The detail is printed after the path, separated by ": ".
SystemServiceError SystemServiceError::definition_not_installed(std::filesystem::path path, std::string detail) {
  SystemServiceError e(Kind::DefinitionNotInstalled);
  e.path_ = std::move(path);
  e.detail_ = std::move(detail);
  return e;
}

SystemServiceError SystemServiceError::invalid_definition_path(std::filesystem::path path, std::string detail) {
  SystemServiceError e(Kind::InvalidDefinitionPath);
  e.path_ = std::move(path);
  e.detail_ = std::move(detail);
  return e;
}

// The operation is printed before "failed for", so an operation of "read" yields a message of the
// form "FileIo: read failed for `<path>`: <error>".
SystemServiceError SystemServiceError::file_io(std::string operation, std::filesystem::path path, std::string error) {
  SystemServiceError e(Kind::FileIo);
  e.operation_ = std::move(operation);
  e.path_ = std::move(path);
  e.detail_ = std::move(error);
  return e;
}

// Turns an errno value into its system text through os_error_text, then builds the same FileIo
// error as file_io.
SystemServiceError SystemServiceError::file_io_errno(std::string operation, std::filesystem::path path, int errnum) {
  return file_io(std::move(operation), std::move(path), commons::os_error_text(errnum));
}

// The action is read as a verb phrase after "failed to", so an action of "stop the service"
// renders "CommandFailed: failed to stop the service: <detail>".
SystemServiceError SystemServiceError::command_failed(std::string action, std::string detail) {
  SystemServiceError e(Kind::CommandFailed);
  e.operation_ = std::move(action);
  e.detail_ = std::move(detail);
  return e;
}

// The inner error is moved into a shared pointer to const, so copies of this error share one inner
// value, and its full message is nested into this one's text.
SystemServiceError SystemServiceError::enable_after_install_failed(std::filesystem::path path,
                                                                   SystemServiceError inner) {
  SystemServiceError e(Kind::EnableAfterInstallFailed);
  e.path_ = std::move(path);
  e.inner_ = std::make_shared<const SystemServiceError>(std::move(inner));
  return e;
}

SystemServiceError SystemServiceError::service_disabled(std::string name) {
  SystemServiceError e(Kind::ServiceDisabled);
  e.name_ = std::move(name);
  return e;
}

// The prior-state error and the load error go to detail_ and extra_, so the message can report
// both failures in that order.
SystemServiceError SystemServiceError::restart_failed(std::string name, std::string prior_state, std::string load) {
  SystemServiceError e(Kind::RestartFailed);
  e.name_ = std::move(name);
  e.detail_ = std::move(prior_state);
  e.extra_ = std::move(load);
  return e;
}

SystemServiceError SystemServiceError::restart_after_stop_failed(std::string name, std::filesystem::path path,
                                                                 std::string detail) {
  SystemServiceError e(Kind::RestartAfterStopFailed);
  e.name_ = std::move(name);
  e.path_ = std::move(path);
  e.detail_ = std::move(detail);
  return e;
}

// failure goes to detail_ and outcome to extra_; the message joins them with "; " after the quoted
// name.
SystemServiceError SystemServiceError::startup_failed(std::string name, std::string failure, std::string outcome) {
  SystemServiceError e(Kind::StartupFailed);
  e.name_ = std::move(name);
  e.detail_ = std::move(failure);
  e.extra_ = std::move(outcome);
  return e;
}

// The databases and PIDs stay two separate lists; message() prints each in brackets and never
// pairs them by index.
SystemServiceError SystemServiceError::existing_instance(std::vector<std::filesystem::path> databases,
                                                         std::vector<long> pids) {
  SystemServiceError e(Kind::ExistingInstance);
  e.databases_ = std::move(databases);
  e.pids_ = std::move(pids);
  return e;
}

// Also keeps the uid that the message says none of the PIDs could be verified as belonging to.
SystemServiceError SystemServiceError::resource_busy(std::vector<std::filesystem::path> databases,
                                                     std::vector<long> pids, std::uint32_t uid) {
  SystemServiceError e(Kind::ResourceBusy);
  e.databases_ = std::move(databases);
  e.pids_ = std::move(pids);
  e.uid_ = uid;
  return e;
}

// Each path is shown in display form, quoted by debug_quote and joined with ", " inside brackets;
// an empty list gives "[]".
std::string path_list_text(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(display_path(paths[i]));
  }
  return out + "]";
}

// An empty vector yields "[]"; PIDs 12 and 34 give "[12, 34]".
std::string pid_list_text(const std::vector<long>& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

// The EnableAfterInstallFailed case calls message() on the inner error, recursing once per nesting
// level; a null inner leaves nothing after the final colon.
std::string SystemServiceError::message() const {
  switch (kind_) {
    case Kind::PlatformUnsupported:
      return fmt::format("PlatformUnsupported: Trovane system services are not supported on {}", name_);
    case Kind::InvalidSpec:
      return "InvalidSpec: " + name_;
    case Kind::InvalidName:
      return fmt::format(
          "InvalidName: service name {} must be 1..=63 bytes using only ASCII letters, digits, '-' or '_'",
          debug_quote(name_));
    case Kind::DefinitionConflict:
      return fmt::format("DefinitionConflict: {} contains a different service definition; pass --force to replace it",
                         display_path(path_));
    case Kind::DefinitionOutdated:
      return fmt::format(
          "DefinitionOutdated: {} does not match the current executable and configuration; run `trovane system "
          "daemon install --force` with the same --name, --config and --state-dir before restarting",
          display_path(path_));
    case Kind::DefinitionNotInstalled:
      return fmt::format("DefinitionNotInstalled: Trovane service is not installed at {}: {}", display_path(path_),
                         detail_);
    case Kind::InvalidDefinitionPath:
      return fmt::format("InvalidDefinitionPath: {}: {}", display_path(path_), detail_);
    case Kind::FileIo:
      return fmt::format("FileIo: {} failed for `{}`: {}", operation_, display_path(path_), detail_);
    case Kind::CommandFailed:
      return fmt::format("CommandFailed: failed to {}: {}", operation_, detail_);
    case Kind::EnableAfterInstallFailed:
      return fmt::format(
          "EnableAfterInstallFailed: service definition is installed at {}, but automatic startup could not be "
          "enabled: {}",
          display_path(path_), inner_ ? inner_->message() : std::string());
    case Kind::ServiceDisabled:
      return fmt::format(
          "ServiceDisabled: Trovane service {} is disabled; run `trovane system daemon enable --name {}` before "
          "restarting it",
          name_, name_);
    case Kind::RestartFailed:
      return fmt::format(
          "RestartFailed: failed to start or restart Trovane service {}; prior service state could not be read: {}; "
          "load attempt failed: {}",
          name_, detail_, extra_);
    case Kind::RestartAfterStopFailed:
      return fmt::format("RestartAfterStopFailed: Trovane service {} was stopped, but could not be loaded from {}: {}",
                         name_, display_path(path_), detail_);
    case Kind::StartupFailed:
      return fmt::format("StartupFailed: Trovane service {} did not complete startup: {}; {}", debug_quote(name_),
                         detail_, extra_);
    case Kind::ExistingInstance:
      return fmt::format(
          "ExistingInstance: databases {} are held by independent Trovane PIDs {}; the managed service is not "
          "running; rerun `trovane system daemon restart --force` with the same instance and configuration to stop "
          "them and take over",
          path_list_text(databases_), pid_list_text(pids_));
    case Kind::ResourceBusy:
      return fmt::format(
          "ResourceBusy: databases {} are locked by PIDs {}, none of which could be verified as an Trovane process "
          "owned by uid {}; the managed service is not running",
          path_list_text(databases_), pid_list_text(pids_), uid_);
  }
  // Reached only if kind_ holds a value outside the enumerators, which none of the factories
  // produce; the result is an empty string.
  return {};
}

}  // namespace trovane::system_service
