#pragma once

// A `trovane start` running in the background: its output goes to files in a temporary
// directory that the test reads while the service runs, and the test talks to it with signals.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/binary.hpp"

namespace trovane::testing {

class ServiceProcess {
 public:
  ServiceProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::filesystem::path& output_dir);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo) const;
  std::string out() const;
  std::string err() const;
  // Standard output parsed line by line (every line must be JSON).
  std::vector<nlohmann::json> lines() const;
  // Waits until a line's "fields.message" equals `message`; its count of such lines so far.
  bool wait_for_message(std::string_view message, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                        std::size_t occurrences = 1) const;
  // The exit status (code, or 128 + signal); nothing if still running after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// Messages of the JSON lines in order.
std::vector<std::string> messages(const std::vector<nlohmann::json>& lines);

}  // namespace trovane::testing
