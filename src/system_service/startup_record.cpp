/*
 * Keeps a small JSON startup record per service instance under the state directory, through which
 * a restarting command and the starting daemon exchange the outcome of startup. One side writes a
 * pending record under a fresh request id and polls it with wait_for_startup_reply. The daemon
 * finds that pending record through load_startup_request and replaces it through
 * report_startup_outcome with ready or failed, and clear_startup_record removes it. Records are
 * written atomically with mode 0600 and read with links refused and a size cap, and a per-instance
 * lock file held with flock keeps two restarts from overlapping.
 */
#include "system_service/startup_record.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commons/crypto/secure.hpp"
#include "commons/os_error.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/storage/storage_paths.hpp"
#include "commons/text.hpp"
#include "commons/utf8.hpp"
#include "formats/json/parser.hpp"
#include "formats/json/writer.hpp"
#include "formats/text_position.hpp"
#include "formats/value.hpp"
#include "system_service/definition_files.hpp"
#include "system_service/systemd_unit.hpp"

namespace trovane::system_service {

using commons::storage::display_path;
using formats::Value;
using formats::ValueKind;

namespace {

// The order must match the enumerators of Outcome::State, because both encoding and read_state
// convert between a State and an index into this array.
constexpr std::array<std::string_view, 3> kStateNames = {"pending", "ready", "failed"};

// A fault of the record's content, at a byte offset of its text.
struct Fault {
  // The message, worded like the JSON parser's own errors.
  std::string text;
  // Byte offset just past the offending value; decode_startup_record steps back one byte before
  // turning it into a position.
  std::size_t offset = 0;
};

// Describes the value found, for an "invalid type" message; tables fall through to the default and
// are called a map.
std::string unexpected_value(const Value& v) {
  switch (v.kind) {
    case ValueKind::String: return "string " + commons::debug_quote(v.text);
    case ValueKind::Integer: return fmt::format("integer `{}`", v.integer.to_string());
    case ValueKind::Float: return fmt::format("floating point `{}`", v.text);
    case ValueKind::Boolean: return fmt::format("boolean `{}`", v.boolean);
    case ValueKind::Null: return "null";
    case ValueKind::Array: return "sequence";
    default: return "map";
  }
}

// The fault is placed at the end of the wrong value's span.
Fault invalid_type(const Value& v, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected_value(v), expected), v.span.end};
}

std::expected<std::string, Fault> read_string(const Value& v) {
  if (v.kind != ValueKind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

// Rejects a negative integer, one that does not fit in 64 bits, and any value above 0xFFFFFFFF;
// for example 4294967296 fails while 4294967295 is accepted.
std::expected<std::uint32_t, Fault> read_u32(const Value& v) {
  if (v.kind != ValueKind::Integer) return std::unexpected(invalid_type(v, "u32"));
  auto value = v.integer.to_u64();
  if (v.integer.negative || !value || *value > 0xFFFFFFFFull) {
    return std::unexpected(Fault{fmt::format("invalid value: integer `{}`, expected u32", v.integer.to_string()), v.span.end});
  }
  return static_cast<std::uint32_t>(*value);
}

// Accepts either the variant name or its index: "ready" and 1 both give Ready, while 3 or -1 are
// rejected with the index-range message.
std::expected<Outcome::State, Fault> read_state(const Value& v) {
  if (v.kind == ValueKind::String) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
      if (v.text == kStateNames[i]) return static_cast<Outcome::State>(i);
    }
    return std::unexpected(
        Fault{fmt::format("unknown variant `{}`, expected one of `pending`, `ready`, `failed`", v.text), v.span.end});
  }
  if (v.kind == ValueKind::Integer) {
    auto index = v.integer.to_u64();
    if (!v.integer.negative && index && *index < kStateNames.size()) return static_cast<Outcome::State>(*index);
    return std::unexpected(Fault{
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", v.integer.to_string()), v.span.end});
  }
  return std::unexpected(invalid_type(v, "variant identifier"));
}

// One field looked up among the outcome's members: present at most once.
std::expected<const Value*, Fault> unique_field(const Value& object, std::string_view key, bool required) {
  // Scans every entry rather than stopping at the first match, so a second occurrence is reported
  // at its own value; an absent optional field yields nullptr.
  const Value* found = nullptr;
  for (const auto& entry : object.entries) {
    if (entry.key != key) continue;
    if (found != nullptr) return std::unexpected(Fault{fmt::format("duplicate field `{}`", key), entry.value.span.end});
    found = &entry.value;
  }
  if (found == nullptr && required) {
    return std::unexpected(Fault{fmt::format("missing field `{}`", key), object.span.end});
  }
  return found;
}

// Only the fields the state needs are looked up, so unknown keys are ignored, and a pending record
// is accepted even if it carries a pid.
std::expected<Record, Fault> read_record(const Value& root) {
  if (root.kind != ValueKind::Table) return std::unexpected(invalid_type(root, "struct Record"));
  Record record;
  auto request = unique_field(root, "request", true);
  if (!request) return std::unexpected(request.error());
  auto id = read_string(**request);
  if (!id) return std::unexpected(id.error());
  record.request = std::move(*id);

  auto state_value = unique_field(root, "state", true);
  if (!state_value) return std::unexpected(state_value.error());
  auto state = read_state(**state_value);
  if (!state) return std::unexpected(state.error());
  record.outcome.state = *state;
  // A pending record has no pid or text, matching what encode_startup_record writes for it.
  if (*state == Outcome::State::Pending) return record;

  auto pid_value = unique_field(root, "pid", true);
  if (!pid_value) return std::unexpected(pid_value.error());
  auto pid = read_u32(**pid_value);
  if (!pid) return std::unexpected(pid.error());
  record.outcome.pid = *pid;
  const bool ready = *state == Outcome::State::Ready;
  // A ready record carries a version and a failed one a reason; the other key, if present, is
  // never read.
  auto text_value = unique_field(root, ready ? "version" : "reason", true);
  if (!text_value) return std::unexpected(text_value.error());
  auto text = read_string(**text_value);
  if (!text) return std::unexpected(text.error());
  (ready ? record.outcome.version : record.outcome.reason) = std::move(*text);
  return record;
}

// Returns an empty string when the directory passes; otherwise the first fault found, with
// ownership checked before permissions.
std::string directory_fault(const std::filesystem::path& path, const struct stat& st) {
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid) {
    return fmt::format("{} is owned by uid {}, not by uid {} running this command", display_path(path), st.st_uid, euid);
  }
  // Mask 022 tests the group and other write bits: a mode of 0775 fails and is reported as "(mode
  // 0775)", while 0755 passes.
  if ((st.st_mode & 022) != 0) {
    return fmt::format("{} is writable by group or others (mode {:04o})", display_path(path), st.st_mode & 07777);
  }
  return {};
}

}  // namespace

std::filesystem::path system_service_dir(const std::filesystem::path& state_dir) {
  return state_dir / commons::storage::kSystemServiceDirName;
}

// A name "main" gives "<state_dir>/<service dir>/main.json"; the lock file below differs only in
// its ".lock" suffix.
std::filesystem::path startup_record_path(const std::filesystem::path& state_dir, std::string_view name) {
  return system_service_dir(state_dir) / (std::string(name) + ".json");
}

std::filesystem::path restart_lock_path(const std::filesystem::path& state_dir, std::string_view name) {
  return system_service_dir(state_dir) / (std::string(name) + ".lock");
}

// Sixteen random bytes in 8-4-4-4-12 hex groups, 36 characters in all.
std::string new_request_id() {
  auto b = commons::crypto::random_array<16>();
  // These two masks set the version and variant bits of a random version-4 UUID.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// Writes the keys in the order request, state, then pid and version or reason, producing for
// example {"request":"…","state":"pending"} for a pending record; read_record accepts exactly this
// shape back.
std::string encode_startup_record(const Record& record) {
  namespace json = formats::json;
  std::string out;
  out.reserve(128);
  out.push_back('{');
  json::write_key(out, "request");
  json::write_string(out, record.request);
  out.push_back(',');
  json::write_key(out, "state");
  json::write_string(out, kStateNames[static_cast<std::size_t>(record.outcome.state)]);
  if (record.outcome.state != Outcome::State::Pending) {
    const bool ready = record.outcome.state == Outcome::State::Ready;
    out.push_back(',');
    json::write_key(out, "pid");
    json::write_u64(out, record.outcome.pid);
    out.push_back(',');
    json::write_key(out, ready ? "version" : "reason");
    json::write_string(out, ready ? record.outcome.version : record.outcome.reason);
  }
  out.push_back('}');
  return out;
}

std::expected<Record, std::string> decode_startup_record(std::string_view text) {
  formats::json::ParseOptions options;
  // A repeated key is judged field by field below, so that the message names it.
  options.check_duplicate_keys = false;
  auto parsed = formats::json::parse(text, options);
  // Syntax errors keep the parser's own offset.
  if (!parsed) return std::unexpected(formats::with_text_position(parsed.error().reason, text, parsed.error().offset));
  auto record = read_record(*parsed);
  // A content fault is placed on the last character read, as the parser places its own.
  if (!record) {
    std::size_t offset = record.error().offset;
    // An offset of 0 stays 0 rather than wrapping around.
    return std::unexpected(formats::with_text_position(record.error().text, text, offset > 0 ? offset - 1 : 0));
  }
  return std::move(*record);
}

std::expected<void, std::string> write_startup_record(const std::filesystem::path& path, const Record& record) {
  // The record is installed atomically with mode 0600, and a symbolic link at the path is refused.
  auto installed = install_file_atomically(path, encode_startup_record(record), true, 0600, LinkPolicy::Refuse);
  if (!installed) return std::unexpected(installed.error().message());
  return {};
}

std::expected<Record, std::string> read_startup_record(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reads the entry itself, so the size check applies to a link rather than to its target.
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("startup record {} is unavailable: {}", display_path(path), commons::os_error_text(errno)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kStartupRecordMaxBytes) {
    return std::unexpected(
        fmt::format("startup record {} exceeds {} bytes", display_path(path), kStartupRecordMaxBytes));
  }
  // Read with links refused, so a link swapped in after the lstat is still rejected.
  auto bytes = read_definition(path, LinkPolicy::Refuse);
  if (!bytes) return std::unexpected(bytes.error().message());
  // The file may have grown between the size check and the read.
  if (bytes->size() > kStartupRecordMaxBytes) {
    return std::unexpected(
        fmt::format("startup record {} exceeds {} bytes", display_path(path), kStartupRecordMaxBytes));
  }
  auto record = decode_startup_record(*bytes);
  if (!record) return std::unexpected(fmt::format("invalid startup record {}: {}", display_path(path), record.error()));
  return record;
}

std::expected<std::optional<StartupRequest>, std::string> load_startup_request(const std::filesystem::path& state_dir) {
  // An unset variable means this process was not started as a managed service, so there is nothing
  // to report.
  const char* value = std::getenv(std::string(kServiceNameVariable).c_str());
  if (value == nullptr) return std::nullopt;
  std::string_view name(value);
  if (!commons::is_valid_utf8(name)) {
    return std::unexpected(fmt::format("invalid {}: environment variable was not valid unicode: {}",
                                       kServiceNameVariable, commons::debug_quote(name)));
  }
  // The name is validated before it is placed in a path, so that it cannot reach outside the
  // service directory.
  if (auto checked = check_service_name(name); !checked) return std::unexpected(checked.error().message());
  auto path = startup_record_path(state_dir, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing record is not an error: no restart is waiting on this instance.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(commons::os_error_text(errno));
  }
  // The directories are held to the same rules as when the restart prepared them, so that a
  // record placed by another user is never acted on.
  if (auto ok = require_private_directory(state_dir); !ok) return std::unexpected(ok.error());
  // The service directory is checked with links not followed, so a symbolic link there fails the
  // directory test.
  if (auto ok = require_private_directory(system_service_dir(state_dir), false); !ok) return std::unexpected(ok.error());
  auto record = read_startup_record(path);
  if (!record) return std::unexpected(record.error());
  // A record that is already ready or failed belongs to a finished request and is left alone.
  if (record->outcome.state != Outcome::State::Pending) return std::nullopt;
  return StartupRequest{path, record->request};
}

std::expected<void, std::string> report_startup_outcome(const StartupRequest& request, const Outcome& outcome) {
  auto current = read_startup_record(request.path);
  if (!current) {
    struct stat st {};
    // If the record has been removed, as clear_startup_record does, there is nobody left to tell,
    // so success is returned; any other read failure is reported.
    if (::lstat(request.path.c_str(), &st) != 0 && errno == ENOENT) return {};
    return std::unexpected(current.error());
  }
  // Writes only over a still-pending record of the same request, so a second report, or a report
  // for a replaced request, changes nothing.
  if (current->request != request.request_id || current->outcome.state != Outcome::State::Pending) return {};
  return write_startup_record(request.path, Record{request.request_id, outcome});
}

std::expected<StartupReply, std::string> wait_for_startup_reply(const StartupRequest& request, const WaitClock& clock) {
  // One deadline bounds the whole wait; each round reads the record afresh.
  const auto deadline = clock.now() + kStartupReplyTimeout;
  for (;;) {
    auto record = read_startup_record(request.path);
    if (!record) return std::unexpected(record.error());
    // A changed request id means another restart has taken the record over, which ends this wait
    // rather than reporting its outcome.
    if (record->request != request.request_id) {
      return std::unexpected(std::string("startup verification was replaced by another request"));
    }
    const Outcome& o = record->outcome;
    switch (o.state) {
      case Outcome::State::Ready:
        // The pid is read as u32 but checked as a signed 32-bit value, so 0 and anything above
        // 2147483647 are rejected.
        if (static_cast<std::int32_t>(o.pid) <= 0) {
          return std::unexpected(std::string("startup reply contained an invalid PID"));
        }
        return StartupReply{o.pid, o.version};
      case Outcome::State::Failed:
        return std::unexpected(fmt::format("process {} failed during startup: {}", o.pid, o.reason));
      case Outcome::State::Pending:
        break;
    }
    // poll_interval returning zero marks the deadline as reached.
    auto wait = poll_interval(clock, deadline);
    if (wait == std::chrono::steady_clock::duration::zero()) {
      return std::unexpected(fmt::format("timed out after {} seconds waiting for Trovane to complete startup",
                                         kStartupReplyTimeout.count()));
    }
    clock.sleep_for(wait);
  }
}

// Removes the record only while it still holds this request's id, so a newer restart's record
// survives; unlink errors are ignored.
void clear_startup_record(const StartupRequest& request) {
  auto record = read_startup_record(request.path);
  if (!record || record->request != request.request_id) return;
  (void)::unlink(request.path.c_str());
}

// stat follows links, so a link to a directory passes.
std::expected<void, std::string> require_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(commons::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} must be a directory", display_path(path)));
  return {};
}

// follow_link chooses stat or lstat; with lstat, a symbolic link is not a directory and is
// rejected.
std::expected<void, std::string> require_private_directory(const std::filesystem::path& path, bool follow_link) {
  struct stat st {};
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return std::unexpected(commons::os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} must be a directory", display_path(path)));
  if (auto fault = directory_fault(path, st); !fault.empty()) return std::unexpected(std::move(fault));
  return {};
}

std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& path, bool follow_link) {
  struct stat st {};
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno != ENOENT) return std::unexpected(commons::os_error_text(errno));
    // The missing ancestors and the directory itself, outermost first, each made 0700.
    std::vector<std::filesystem::path> missing;
    // Walks upward until an existing ancestor is found. For example, with /a existing and /a/b/c
    // asked for, missing holds /a/b/c then /a/b.
    for (auto p = path; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      struct stat ancestor {};
      if (::stat(p.c_str(), &ancestor) == 0) break;
      missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // Creation goes outermost first; EEXIST is tolerated, so a directory created concurrently
      // still goes on to the ownership and mode check below.
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(commons::os_error_text(errno));
    }
  }
  return require_private_directory(path, follow_link);
}

// The source is left at -1, so only one object ever closes the descriptor.
RestartLock::RestartLock(RestartLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RestartLock& RestartLock::operator=(RestartLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RestartLock::~RestartLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::expected<RestartLock, std::string> acquire_restart_lock(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from blocking
  // if the path is a FIFO.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) {
      return std::unexpected(SystemServiceError::invalid_definition_path(
                                 path, "expected a regular file, not a symbolic link")
                                 .message());
    }
    return std::unexpected(commons::os_error_text(errno));
  }
  // Taking ownership before the checks means every early return below closes the descriptor.
  RestartLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(commons::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(SystemServiceError::invalid_definition_path(path, "expected a regular file").message());
  }
  // LOCK_NB makes a held lock fail at once instead of waiting; the lock lasts until the
  // RestartLock is destroyed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(
        fmt::format("another restart is using {}: {}", display_path(path), commons::os_error_text(errno)));
  }
  return lock;
}

}  // namespace trovane::system_service
