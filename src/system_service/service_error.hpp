#pragma once

// The one error of daemon management: installing, controlling and restarting the service
// instance. Every display text begins with the variant name and ": ".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trovane::system_service {

class SystemServiceError {
 public:
  enum class Kind : std::uint8_t {
    PlatformUnsupported,
    InvalidSpec,
    InvalidName,
    DefinitionConflict,
    DefinitionOutdated,
    DefinitionNotInstalled,
    InvalidDefinitionPath,
    FileIo,
    CommandFailed,
    EnableAfterInstallFailed,
    ServiceDisabled,
    RestartFailed,
    RestartAfterStopFailed,
    StartupFailed,
    ExistingInstance,
    ResourceBusy,
  };

  static SystemServiceError platform_unsupported(std::string platform);
  static SystemServiceError invalid_spec(std::string text);
  static SystemServiceError invalid_name(std::string name);
  static SystemServiceError definition_conflict(std::filesystem::path path);
  static SystemServiceError definition_outdated(std::filesystem::path path);
  static SystemServiceError definition_not_installed(std::filesystem::path path, std::string detail);
  static SystemServiceError invalid_definition_path(std::filesystem::path path, std::string detail);
  // `error` is the system error's text ("No such file or directory (os error 2)").
  static SystemServiceError file_io(std::string operation, std::filesystem::path path, std::string error);
  static SystemServiceError file_io_errno(std::string operation, std::filesystem::path path, int errnum);
  static SystemServiceError command_failed(std::string action, std::string detail);
  static SystemServiceError enable_after_install_failed(std::filesystem::path path, SystemServiceError inner);
  static SystemServiceError service_disabled(std::string name);
  static SystemServiceError restart_failed(std::string name, std::string prior_state, std::string load);
  static SystemServiceError restart_after_stop_failed(std::string name, std::filesystem::path path,
                                                      std::string detail);
  static SystemServiceError startup_failed(std::string name, std::string failure, std::string outcome);
  static SystemServiceError existing_instance(std::vector<std::filesystem::path> databases, std::vector<long> pids);
  static SystemServiceError resource_busy(std::vector<std::filesystem::path> databases, std::vector<long> pids,
                                          std::uint32_t uid);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The operation of FileIo, the action of CommandFailed.
  const std::string& operation() const { return operation_; }
  const std::string& detail() const { return detail_; }
  const std::vector<long>& pids() const { return pids_; }

  std::string message() const;

 private:
  explicit SystemServiceError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::filesystem::path path_;
  std::string name_;       // instance name, platform, or the InvalidSpec text
  std::string operation_;  // FileIo operation, CommandFailed action
  std::string detail_;     // detail, system error text, failure text
  std::string extra_;      // StartupFailed outcome, RestartFailed load detail
  std::shared_ptr<const SystemServiceError> inner_;
  std::vector<std::filesystem::path> databases_;
  std::vector<long> pids_;
  std::uint32_t uid_ = 0;
};

// "[\"/a\", \"/b\"]": each path in quoted form.
std::string path_list_text(const std::vector<std::filesystem::path>& paths);
// "[1234, 5678]".
std::string pid_list_text(const std::vector<long>& pids);

}  // namespace trovane::system_service
