/*
 * Implements `ip contains` and `ip merge`. Both trim each input and parse it with the shared
 * network parser, and both send their lines through ReportWriter, which writes in 64 KiB pieces
 * and turns the first failed write into the command's error. `contains` prints one line per range
 * and treats an unparsable range as not matched. `merge` refuses the whole list at its first
 * invalid range, before printing anything, and then collapses the ranges and prints the blocks.
 */
#include <fmt/format.h>

#include <cerrno>

#include "cli/ip_commands.hpp"
#include "commons/net/ip_network.hpp"
#include "commons/os_error.hpp"
#include "commons/unicode.hpp"

namespace trovane::cli {
namespace {

// Characters, not bytes, decide the padding of a range column. The parser has already refused
// invalid UTF-8, so every byte that is not a continuation byte starts one character.
std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  // Continuation bytes have the top bits 10, so "é" (two bytes) counts as one character.
  for (char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// Buffers report lines and writes them in large pieces; after the first failed write nothing
// more is written and the failure becomes the command's error.
class ReportWriter {
 public:
  // The extra capacity lets the buffer take the append that crosses the chunk size without
  // growing.
  explicit ReportWriter(std::FILE* out) : out_(out) { buffer_.reserve(kChunk + 256); }

  void append(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= kChunk) flush_buffer();
  }

  std::expected<void, std::string> finish() {
    flush_buffer();
    if (!failed_ && std::fflush(out_) != 0) fail();
    if (failed_) return std::unexpected(fmt::format("failed to write to standard output: {}", error_));
    return {};
  }

 private:
  static constexpr std::size_t kChunk = 1 << 16;

  void flush_buffer() {
    // After a failure, buffered text is dropped rather than written.
    if (!failed_ && !buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) fail();
    buffer_.clear();
  }
  void fail() {
    failed_ = true;
    // errno is captured right at the failure, since later calls may overwrite it.
    error_ = commons::os_error_text(errno);
  }

  std::FILE* out_;
  std::string buffer_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace

std::expected<void, std::string> run_ip_contains(const IpContainsArgs& args, std::FILE* out) {
  const std::string_view ip_text = commons::unicode_trim(args.ip);
  auto ip = commons::net::parse_ip_address(ip_text);
  if (!ip) return std::unexpected(fmt::format("Invalid IP address: {}", ip.error().message()));

  ReportWriter writer(out);
  writer.append(fmt::format("IP: {}\n\n", ip_text));
  for (const std::string& entry : args.cidrs) {
    const std::string_view range = commons::unicode_trim(entry);
    auto network = commons::net::parse_ip_network(range);
    // An unparsable range is not an error here; it is simply printed as not matched.
    const bool matched = network && network->contains(*ip);
    const std::size_t width = char_count(range);
    // Ranges are padded to 20 characters; a longer range gets no padding and shifts its mark to
    // the right.
    writer.append(fmt::format("  {}{} {}\n", range, std::string(width < 20 ? 20 - width : 0, ' '),
                              matched ? "✓ matched" : "✗ not matched"));
  }
  return writer.finish();
}

std::expected<void, std::string> CidrMerge::add(std::string_view text) {
  const std::string_view trimmed = commons::unicode_trim(text);
  auto network = commons::net::parse_ip_network(trimmed);
  if (!network) return std::unexpected(fmt::format("Invalid CIDR '{}': {}", trimmed, network.error().message()));
  aggregator_.add(*network);
  ++inputs_;
  return {};
}

std::expected<void, std::string> CidrMerge::write_report(std::FILE* out) {
  // The collapse has to come first, so that the count and the walk both see the merged blocks.
  aggregator_.collapse();
  ReportWriter writer(out);
  writer.append(fmt::format("Input:  {} CIDRs\nOutput: {} CIDRs\n\n", inputs_, aggregator_.block_count()));
  // One line string is reused for every block, so it keeps its capacity across the walk.
  std::string line;
  aggregator_.for_each_block([&](const commons::net::IpNetwork& block) {
    line = "  ";
    line += block.to_string();
    line += '\n';
    writer.append(line);
  });
  return writer.finish();
}

std::expected<void, std::string> run_ip_merge(const IpMergeArgs& args, std::FILE* out) {
  CidrMerge merge;
  for (const std::string& entry : args.cidrs) {
    // The first rejected range returns at once, so nothing is written for a partly invalid list.
    if (auto added = merge.add(entry); !added) return added;
  }
  return merge.write_report(out);
}

}  // namespace trovane::cli
