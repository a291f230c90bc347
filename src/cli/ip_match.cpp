#include <fmt/format.h>

#include <cerrno>

#include "cli/ip_commands.hpp"
#include "commons/net/ip_network.hpp"
#include "commons/os_error.hpp"

namespace trovane::cli {
namespace {

// Decodes the code point that starts at `i`, with its length; invalid bytes count as one
// non-space character.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1 || i + len > s.size()) {
    len = 1;
    return b0 < 0x80 ? b0 : 0xFFFD;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    decode_at(s, i, len);
    ++count;
  }
  return count;
}

// Buffers report lines and writes them in large pieces; after the first failed write nothing
// more is written and the failure becomes the command's error.
class ReportWriter {
 public:
  explicit ReportWriter(std::FILE* out) : out_(out) { buffer_.reserve(k_chunk + 256); }

  void append(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= k_chunk) flush_buffer();
  }

  std::expected<void, std::string> finish() {
    flush_buffer();
    if (!failed_ && std::fflush(out_) != 0) fail();
    if (failed_) return std::unexpected(fmt::format("failed to write to standard output: {}", error_));
    return {};
  }

 private:
  static constexpr std::size_t k_chunk = 1 << 16;

  void flush_buffer() {
    if (!failed_ && !buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) fail();
    buffer_.clear();
  }
  void fail() {
    failed_ = true;
    error_ = commons::os_error_text(errno);
  }

  std::FILE* out_;
  std::string buffer_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty() && is_unicode_whitespace(decode_at(text, 0, len))) text.remove_prefix(len);
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    const char32_t cp = decode_at(text, start, len);
    if (start + len != text.size() || !is_unicode_whitespace(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::expected<void, std::string> run_ip_contains(const IpContainsArgs& args, std::FILE* out) {
  const std::string_view ip_text = trim_unicode_whitespace(args.ip);
  auto ip = commons::net::parse_ip_address(ip_text);
  if (!ip) return std::unexpected(fmt::format("Invalid IP address: {}", ip.error().message()));

  ReportWriter writer(out);
  writer.append(fmt::format("IP: {}\n\n", ip_text));
  for (const std::string& entry : args.cidrs) {
    const std::string_view range = trim_unicode_whitespace(entry);
    auto network = commons::net::parse_ip_network(range);
    const bool matched = network && network->contains(*ip);
    const std::size_t width = char_count(range);
    writer.append(fmt::format("  {}{} {}\n", range, std::string(width < 20 ? 20 - width : 0, ' '),
                              matched ? "✓ matched" : "✗ not matched"));
  }
  return writer.finish();
}

std::expected<void, std::string> CidrMerge::add(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  auto network = commons::net::parse_ip_network(trimmed);
  if (!network) return std::unexpected(fmt::format("Invalid CIDR '{}': {}", trimmed, network.error().message()));
  aggregator_.add(*network);
  ++inputs_;
  return {};
}

std::expected<void, std::string> CidrMerge::write_report(std::FILE* out) {
  aggregator_.collapse();
  ReportWriter writer(out);
  writer.append(fmt::format("Input:  {} CIDRs\nOutput: {} CIDRs\n\n", inputs_, aggregator_.block_count()));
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
    if (auto added = merge.add(entry); !added) return added;
  }
  return merge.write_report(out);
}

}  // namespace trovane::cli
