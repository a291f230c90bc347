/*
 * Implements `mesh decode-join`. read_source takes the code from exactly one of the positional
 * argument, a file or standard input, then normalize_join_code_input strips white space and a byte
 * order mark. The code is then decoded, redacted and written to `out` as indented JSON with a
 * trailing newline. Standard input is read on the runtime's blocking pool through block_on on
 * Runtime::current().
 */
#include "cli/mesh_commands/client/decode_join.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "cli/mesh_commands/operator_files.hpp"
#include "commons/os_error.hpp"
#include "commons/storage/managed_file.hpp"
#include "commons/storage/path_text.hpp"
#include "commons/unicode.hpp"
#include "commons/utf8.hpp"
#include "formats/json/writer.hpp"
#include "runtime/runtime.hpp"

namespace trovane::cli::mesh_commands::client {

namespace json = formats::json;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::expected<std::string, std::string> read_stream(std::FILE* in) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // A short read marks the end of input or an error, and a full buffer loops again; for example,
    // 5000 bytes read as 4096, then 904, and stop.
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  // Error state is checked only after the loop, so text read before a failure is dropped; errno
  // supplies the message.
  if (std::ferror(in)) return std::unexpected(commons::os_error_text(errno));
  // The whole input must be valid UTF-8 before any trimming, which works on text.
  if (auto fault = commons::find_utf8_fault(text)) {
    return std::unexpected("stream did not contain valid UTF-8: " + commons::utf8_fault_text(*fault));
  }
  return text;
}

// Standard input may be a terminal or a pipe that never ends: the read waits on the blocking
// pool, never on a worker.
boost::asio::awaitable<std::expected<std::string, std::string>> read_stdin_on_blocking_pool(std::FILE* in) {
  auto job = [in] { return read_stream(in); };
  auto op = runtime::spawn_blocking(std::move(job));
  auto done = co_await std::move(op);
  // A failure of the blocking job itself, as opposed to the read, is reported by its message.
  if (!done) co_return std::unexpected(done.error().message());
  co_return std::move(*done);
}

std::expected<std::string, std::string> read_stdin(std::FILE* in) {
  return runtime::Runtime::current().block_on(read_stdin_on_blocking_pool(in));
}

std::expected<std::string, std::string> read_source(const MeshDecodeJoinCommand& command, std::FILE* in) {
  // Sources are counted before anything is read; for example, a positional code plus
  // `--join-code-stdin` gives 2 and fails.
  const int sources = (command.join_code ? 1 : 0) + (command.join_code_file ? 1 : 0) + (command.join_code_stdin ? 1 : 0);
  if (sources != 1) {
    return std::unexpected(
        std::string("provide exactly one join-code source: positional, --join-code-file, or --join-code-stdin"));
  }
  if (command.join_code) return *command.join_code;
  if (command.join_code_file) {
    auto path = resolve_cli_path(command.join_code_file->native());
    if (!path) return std::unexpected(path.error());
    auto text = commons::storage::read_managed_file_string(*path);
    if (!text) {
      return std::unexpected(fmt::format("Failed to read join-code file {}: {}", commons::storage::display_path(*path),
                                         text.error().message()));
    }
    return std::move(*text);
  }
  // Only the stdin source remains at this point.
  auto text = read_stdin(in);
  if (!text) return std::unexpected("Failed to read join-code from stdin: " + text.error());
  return std::move(*text);
}

}  // namespace

std::string write_join_code_payload_json(const mesh::identity::JoinCodePayload& p) {
  // Absent members are written as null, then indented by 2.
  return json::indent_compact_json(mesh::identity::join_code_payload_json(p, mesh::identity::AbsentMembers::Null), 2);
}

std::string_view normalize_join_code_input(std::string_view text) {
  // Trim, strip one BOM, then trim again, so white space on either side of the mark is removed; a
  // second BOM stays.
  text = commons::unicode_trim(text);
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return commons::unicode_trim(text);
}

std::expected<void, std::string> run_mesh_decode_join(const MeshDecodeJoinCommand& command, std::FILE* in,
                                                      std::FILE* out) {
  auto text = read_source(command, in);
  if (!text) return std::unexpected(text.error());
  const std::string_view code = normalize_join_code_input(*text);
  // Checked after normalising, so input of only white space is reported as empty rather than as a
  // decode error.
  if (code.empty()) return std::unexpected(std::string("join-code input is empty"));
  auto payload = mesh::identity::decode_join_code(code);
  if (!payload) return std::unexpected(payload.error().message());
  const std::string printed = write_join_code_payload_json(mesh::identity::redact_join_code_payload(*payload)) + "\n";
  // Unlike the Admin API commands, a failed write or flush here fails the command.
  if (std::fwrite(printed.data(), 1, printed.size(), out) != printed.size() || std::fflush(out) != 0) {
    return std::unexpected(fmt::format("failed to write to standard output: {}", commons::os_error_text(errno)));
  }
  return {};
}

}  // namespace trovane::cli::mesh_commands::client
