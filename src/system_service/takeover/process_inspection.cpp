/*
 * Identifies processes and finds the holders of given files by reading the tree at
 * `ProcRoot::root`, which is /proc unless a test points it elsewhere. `read_process_identity`
 * takes the state and start time from `stat`, the effective uid from `status` and, only for the
 * caller's own effective user, the target of the `exe` link. A missing file or ESRCH at any step
 * means the process is gone, reported as none rather than as an error. `find_pids_holding_files`
 * turns the wanted files into device/inode pairs, then visits each numeric directory's `fd`
 * entries and records a PID on its first match.
 */
#include "system_service/takeover/process_inspection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "commons/os_error.hpp"
#include "commons/text.hpp"
#include "commons/unicode.hpp"

namespace trovane::system_service::takeover {

namespace {

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_small_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of any child started while it is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    // The file is read until read() returns 0, with no size taken from stat.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A vanished process shows as a missing file; ESRCH appears when it exits mid-read.
bool process_gone(int err) { return err == ENOENT || err == ESRCH; }

// Only space, tab and newline separate tokens, and runs of them yield no empty tokens: "S 1  2\n"
// gives "S", "1", "2".
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// One leading '+' is accepted, then every character must be a digit, so "-1" or " 5" fail before
// from_chars. Any from_chars failure, in practice only overflow, gives the "too large" text, e.g.
// "18446744073709551616" for a 64-bit value.
template <typename T>
std::expected<T, std::string> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(std::string("number too large to fit in target type"));
  }
  return value;
}

// Only all-digit names count, so "self", "." and ".." are skipped; a number above the int32 range
// fails.
bool parse_pid_name(std::string_view name, std::int32_t& pid) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return ec == std::errc() && end == name.data() + name.size();
}

// A device and inode pair names the open file itself, whatever path reached it; the defaulted
// ordering lets it sit in a std::set.
struct FileId {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

}  // namespace

// Steps through UTF-8 scalar values, skipping runs of Unicode white space before each token. For
// the status text "\t1000\t1001\t1000\t1000" after "Uid:", token 0 is "1000" and token 1,
// returned, is "1001".
std::optional<std::string_view> second_whitespace_field(std::string_view text) {
  // Length of the scalar value at `k`, and whether it is white space (an invalid byte is not).
  auto scan = [&](std::size_t k, bool& space) {
    char32_t cp = 0;
    std::size_t len = commons::decode_utf8(text, k, cp);
    space = len != 0 && commons::is_unicode_white_space(cp);
    return len == 0 ? std::size_t{1} : len;
  };
  std::size_t i = 0;
  for (int index = 0; i < text.size(); ++index) {
    bool space = true;
    std::size_t len = 0;
    while (i < text.size() && (len = scan(i, space), space)) i += len;
    // The text ran out after white space, so fewer than two tokens exist.
    if (i >= text.size()) break;
    std::size_t start = i;
    while (i < text.size() && (len = scan(i, space), !space)) i += len;
    if (index == 1) return text.substr(start, i - start);
  }
  return std::nullopt;
}

std::expected<std::optional<ProcessIdentity>, std::string> read_process_identity(std::int32_t pid,
                                                                                 const ProcRoot& proc) {
  if (pid < 1) return std::unexpected(fmt::format("invalid PID {}", pid));
  const auto dir = proc.root / std::to_string(pid);
  auto stat_text = read_small_file(dir / "stat");
  if (!stat_text) {
    if (process_gone(stat_text.error())) return std::nullopt;
    return std::unexpected(commons::os_error_text(stat_text.error()));
  }
  // The command name sits in parentheses and may itself contain ") ", so the last occurrence ends
  // it: in "12 (a) b) S 1 ...", rfind finds the ") " before "S".
  auto close = stat_text->rfind(") ");
  if (close == std::string::npos) return std::unexpected(std::string("malformed process stat"));
  // fields[0] is the state; fields[19] is the start time, the 22nd field of the whole line.
  auto fields = split_whitespace(std::string_view(*stat_text).substr(close + 2));
  // A zombie has exited; only its parent's wait is missing.
  if (!fields.empty() && (fields[0] == "Z" || fields[0] == "X")) return std::nullopt;
  // Fewer than 20 fields after the name means no start time to compare.
  if (fields.size() < 20) return std::unexpected(std::string("process stat has no start time"));
  auto start = parse_unsigned<std::uint64_t>(fields[19]);
  if (!start) return std::unexpected(start.error());

  auto status = read_small_file(dir / "status");
  if (!status) {
    if (process_gone(status.error())) return std::nullopt;
    return std::unexpected(commons::os_error_text(status.error()));
  }
  std::optional<std::string_view> euid_text;
  std::string_view rest = *status;
  while (!rest.empty() && !euid_text) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline ends the scan with an empty remainder.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("Uid:")) euid_text = second_whitespace_field(line.substr(4));
  }
  if (!euid_text) return std::unexpected(std::string("process status has no effective uid"));
  auto euid = parse_unsigned<std::uint32_t>(*euid_text);
  if (!euid) return std::unexpected(euid.error());

  ProcessIdentity identity{pid, *euid, *start, {}};
  // The executable is read only for processes of the caller's own effective user; for others it
  // stays empty.
  if (*euid == proc.own_euid) {
    std::string target(4096, '\0');
    // readlink neither NUL-terminates nor reports the full length, so the buffer is cut to the n
    // bytes it wrote.
    ssize_t n = ::readlink((dir / "exe").c_str(), target.data(), target.size());
    if (n < 0) {
      // A process whose exe link is gone (ENOENT) is exiting: it has released its memory map,
      // and with it every file it held.
      if (process_gone(errno)) return std::nullopt;
      return std::unexpected(commons::os_error_text(errno));
    }
    target.resize(static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The suffix is stripped so the path of a replaced or deleted binary still compares equal to
    // the recorded one.
    if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    identity.executable = target;
  }
  return identity;
}

std::expected<std::vector<std::int32_t>, std::string> find_pids_holding_files(
    const std::vector<std::filesystem::path>& files, const ProcRoot& proc) {
  std::set<FileId> wanted;
  for (const auto& file : files) {
    struct stat st {};
    // A file that cannot be stat'ed fails the whole search, before /proc is opened.
    if (::stat(file.c_str(), &st) != 0) return std::unexpected(commons::os_error_text(errno));
    wanted.insert({st.st_dev, st.st_ino});
  }
  DIR* root = ::opendir(proc.root.c_str());
  if (root == nullptr) return std::unexpected(commons::os_error_text(errno));
  std::vector<std::int32_t> holders;
  auto close_root = [&] { ::closedir(root); };
  for (;;) {
    // readdir returns null both at the end and on error; errno reset beforehand tells the two
    // apart.
    errno = 0;
    dirent* entry = ::readdir(root);
    if (entry == nullptr) {
      if (errno != 0) {
        int err = errno;
        close_root();
        return std::unexpected(commons::os_error_text(err));
      }
      break;
    }
    std::int32_t pid = 0;
    if (!parse_pid_name(entry->d_name, pid)) continue;
    const auto fd_dir = proc.root / entry->d_name / "fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) {
      int err = errno;
      // Processes that exited or whose descriptors cannot be read by this user are skipped, not
      // reported.
      if (err == ENOENT || err == EACCES || err == EPERM || err == ESRCH) continue;
      close_root();
      return std::unexpected(fmt::format("failed to inspect open files of PID {}: {}", pid, commons::os_error_text(err)));
    }
    bool holds = false;
    std::optional<int> failure;
    for (;;) {
      errno = 0;
      dirent* fd_entry = ::readdir(fds);
      if (fd_entry == nullptr) {
        // ENOENT or ESRCH while listing means the process exited mid-scan, which is not a failure.
        if (errno != 0 && errno != ENOENT && errno != ESRCH) failure = errno;
        break;
      }
      if (fd_entry->d_name[0] == '.') continue;
      struct stat st {};
      // stat follows the descriptor link to the open file, so matches go by device and inode, not
      // by link text.
      if (::stat((fd_dir / fd_entry->d_name).c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == EACCES || err == EPERM || err == ESRCH) continue;
        failure = err;
        break;
      }
      // One match is enough; each PID directory is visited once, so no PID is recorded twice.
      if (wanted.contains({st.st_dev, st.st_ino})) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (failure) {
      close_root();
      return std::unexpected(commons::os_error_text(*failure));
    }
    if (holds) holders.push_back(pid);
  }
  close_root();
  return holders;
}

}  // namespace trovane::system_service::takeover
