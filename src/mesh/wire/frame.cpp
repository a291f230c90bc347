/*
 * Turns control messages into frames and back: a length prefix in the first four bytes, most
 * significant first, then the JSON body. A received frame goes through check_control_frame
 * (prefix, size limit, UTF-8, strict pass) before decode_control_frame hands its body to the JSON
 * reader. An outgoing frame is built by appending kControlFramePrefix placeholder bytes, writing
 * the JSON after them and then sealing the prefix with the body's length, so the body is never
 * moved. encode_join_result_frame encodes a join result with empty snapshots to find where they
 * sit. It then splices in snapshot JSON taken from frames built elsewhere and returns the result
 * as three pieces, not one buffer.
 */
#include "mesh/wire/frame.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "commons/utf8.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/strict.hpp"

namespace trovane::mesh::wire {

std::uint32_t control_frame_body_len(std::span<const std::uint8_t, 4> p) {
  // Most significant byte first: prefix bytes 00 00 01 02 give 0x102 = 258.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

std::expected<std::string_view, ControlCodecError> check_control_frame(std::span<const std::uint8_t> frame) {
  using Kind = ControlCodecError::Kind;
  auto frame_error = [](ControlFrameError e) {
    ControlCodecError out;
    out.kind = Kind::Frame;
    out.frame = e;
    return std::unexpected(std::move(out));
  };
  if (frame.size() < kControlFramePrefix) {
    return frame_error(ControlFrameError{ControlFrameError::Kind::Truncated, kControlFramePrefix, frame.size(), 0, 0});
  }
  const std::uint32_t len = control_frame_body_len(frame.first<4>());
  // Oversized wins over Truncated: a prefix above the limit is refused however many body bytes
  // follow it.
  if (len > kMaxControlFrameBody) return frame_error(ControlFrameError{ControlFrameError::Kind::Oversized, 0, 0, len, 0});
  // Truncated reports the whole size needed (prefix plus body) next to the size held; a declared
  // length of 258 needs kControlFramePrefix + 258 bytes.
  if (frame.size() < kControlFramePrefix + len) {
    return frame_error(
        ControlFrameError{ControlFrameError::Kind::Truncated, kControlFramePrefix + len, frame.size(), 0, 0});
  }
  // A view into the caller's buffer, so the returned string_view is only usable while `frame` is
  // alive.
  const std::string_view body(reinterpret_cast<const char*>(frame.data()) + kControlFramePrefix, len);
  if (!commons::is_valid_utf8(body)) {
    ControlCodecError out;
    out.kind = Kind::InvalidUtf8;
    return std::unexpected(std::move(out));
  }
  // Any refusal by the strict pass is reported under Kind::DuplicateKey, with the pass's own error
  // kept in `strict`.
  if (auto strict = check_strict_json(body); !strict) {
    ControlCodecError out;
    out.kind = Kind::DuplicateKey;
    out.strict = std::move(strict).error();
    return std::unexpected(std::move(out));
  }
  return body;
}

std::expected<ControlMessage, ControlCodecError> decode_control_frame(std::span<const std::uint8_t> frame) {
  auto body = check_control_frame(frame);
  // Framing, UTF-8 and strict errors are forwarded unchanged; only the JSON reader's own failure
  // is wrapped as Kind::Json below.
  if (!body) return std::unexpected(std::move(body).error());
  auto message = decode_strict_checked_body(*body);
  if (!message) {
    ControlCodecError out;
    out.kind = ControlCodecError::Kind::Json;
    out.json = std::move(message).error();
    return std::unexpected(std::move(out));
  }
  return std::move(*message);
}

namespace {

// A generous guess of the JSON size, so that a large snapshot is written into one allocation
// instead of growing through a dozen copies.
std::size_t estimated_json_size(const ControlMessage& message) {
  constexpr std::size_t kPeer = 640, kRule = 320, kGroup = 96, kEntry = 256, kPath = 768;
  auto acl = [&](const AclSnapshot& a) { return a.rules.size() * kRule + a.groups.size() * kGroup; };
  // Example: a PeerMapSnapshot with 10 peers reserves 256 + 10 * 640 = 6656 bytes; message kinds
  // not listed in the visitor get only the base 256.
  return 256 + std::visit(
                   [&](const auto& b) -> std::size_t {
                     using T = std::decay_t<decltype(b)>;
                     if constexpr (std::is_same_v<T, PeerMapSnapshot>) return b.peers.size() * kPeer;
                     if constexpr (std::is_same_v<T, JoinResult>) return b.peer_map_snapshot.peers.size() * kPeer + acl(b.acl_snapshot);
                     if constexpr (std::is_same_v<T, AclSnapshot>) return acl(b);
                     if constexpr (std::is_same_v<T, DirectEndpointSnapshot>) return b.entries.size() * kEntry;
                     if constexpr (std::is_same_v<T, Heartbeat>) return b.path_summary.size() * kPath;
                     if constexpr (std::is_same_v<T, LivenessUpdate>) return b.peers.size() * 128;
                     return 0;
                   },
                   message.body);
}

// Writes the length prefix of a frame whose JSON is `len` bytes, or PayloadTooLarge when that is
// more than `body_limit`.
std::expected<void, ControlEncodeError> write_prefix(std::string& frame, std::size_t len,
                                                     std::uint32_t body_limit = kMaxControlFrameBody) {
  // `frame` must already hold the prefix bytes; only its first four are overwritten, and nothing
  // is written when the limit is exceeded.
  if (len > body_limit) {
    ControlEncodeError e;
    e.kind = ControlEncodeError::Kind::Frame;
    e.frame = ControlFrameError{ControlFrameError::Kind::PayloadTooLarge, 0, 0, 0, len};
    return std::unexpected(std::move(e));
  }
  // The inverse of control_frame_body_len; each cast keeps the low byte, so len 258 writes 00 00
  // 01 02.
  frame[0] = static_cast<char>(len >> 24);
  frame[1] = static_cast<char>(len >> 16);
  frame[2] = static_cast<char>(len >> 8);
  frame[3] = static_cast<char>(len);
  return {};
}

}  // namespace

std::expected<std::string, ControlEncodeError> seal_control_frame(std::string frame, std::uint32_t body_limit) {
  // The body length is everything after the placeholder prefix, so `frame` must begin with those
  // bytes.
  if (auto sealed = write_prefix(frame, frame.size() - kControlFramePrefix, body_limit); !sealed) {
    return std::unexpected(std::move(sealed).error());
  }
  return frame;
}

namespace {

// The members of a message framed on its own, after its "type" and up to its closing brace, or
// nothing when `frame` does not hold a message with members.
std::optional<std::string_view> framed_members(std::string_view frame) {
  constexpr std::string_view kType = "{\"type\":\"";
  // std::min keeps substr in range for input shorter than the prefix, which then just fails the
  // starts_with test.
  const std::string_view json = frame.substr(std::min(frame.size(), kControlFramePrefix));
  if (!json.starts_with(kType)) return std::nullopt;
  const std::size_t tag_end = json.find("\",", kType.size());
  if (tag_end == std::string_view::npos) return std::nullopt;
  // Drops the type tag and its trailing comma but keeps the closing brace: {"type":"x","a":1}
  // after the prefix yields "a":1}.
  return json.substr(tag_end + 2);
}

// Only the text is set; the error's kind keeps its default value.
ControlEncodeError splice_error(std::string text) {
  ControlEncodeError e;
  e.json = std::move(text);
  return e;
}

}  // namespace

std::expected<std::string, ControlEncodeError> encode_control_frame(const ControlMessage& message) {
  std::string frame;
  frame.reserve(kControlFramePrefix + estimated_json_size(message));
  // Placeholder prefix, overwritten by seal_control_frame once the body length is known.
  frame.append(kControlFramePrefix, '\0');
  encode_control_message(message, frame);
  return seal_control_frame(std::move(frame));
}

std::expected<SplicedFrame, ControlEncodeError> encode_join_result_frame(JoinResult result,
                                                                         std::string_view peer_map_frame,
                                                                         std::string_view acl_frame,
                                                                         std::uint32_t body_limit) {
  // The result is written with empty snapshots, whose text is then replaced by the framed ones.
  result.peer_map_snapshot = {};
  result.acl_snapshot = {};
  std::string empty_peer_map = "\"peer_map_snapshot\":";
  // The exact text the encoder produces for an empty snapshot, used below as the search key.
  write_peer_map_snapshot(empty_peer_map, result.peer_map_snapshot);
  std::string empty_acl = "\"acl_snapshot\":";
  write_acl_snapshot(empty_acl, result.acl_snapshot);
  const ControlMessage message{std::move(result)};
  const std::string text = encode_control_message(message);
  // Only hex and address members come before the snapshots, so their first appearance is theirs.
  const std::size_t at_peer_map = text.find(empty_peer_map);
  const std::size_t after_peer_map = at_peer_map + empty_peer_map.size();
  // When the peer map is not found, npos is carried into at_acl so that one check covers both. The
  // ACL is searched for only after the peer map's text.
  const std::size_t at_acl = at_peer_map == std::string::npos ? at_peer_map : text.find(empty_acl, after_peer_map);
  if (at_acl == std::string::npos) return std::unexpected(splice_error("join_result snapshots not found in its JSON"));
  const auto peer_map = framed_members(peer_map_frame);
  const auto acl = framed_members(acl_frame);
  // Each snapshot frame must start with a type tag that is followed by at least one more member.
  if (!peer_map || !acl) return std::unexpected(splice_error("join_result snapshot frame holds no members"));
  const std::string_view json = text;
  SplicedFrame frame;
  frame.head.reserve(kControlFramePrefix + at_peer_map + empty_peer_map.size());
  frame.head.append(kControlFramePrefix, '\0');
  frame.head.append(json.substr(0, at_peer_map));
  // The embedded snapshot is an object without the type tag: this brace opens it, and the shared
  // piece supplies its members and closing brace.
  frame.head.append("\"peer_map_snapshot\":{");
  // `shared` views into peer_map_frame, so the caller must keep that buffer alive until all three
  // pieces are written.
  frame.shared = *peer_map;
  frame.tail.reserve(json.size() - after_peer_map + acl->size());
  // The members between the two snapshots, copied unchanged.
  frame.tail.append(json.substr(after_peer_map, at_acl - after_peer_map));
  frame.tail.append("\"acl_snapshot\":{");
  frame.tail.append(*acl);
  frame.tail.append(json.substr(at_acl + empty_acl.size()));
  // The prefix counts all three pieces, since frame.size() includes `shared` and `tail`.
  if (auto sealed = write_prefix(frame.head, frame.size() - kControlFramePrefix, body_limit); !sealed) {
    return std::unexpected(std::move(sealed).error());
  }
  return frame;
}

}  // namespace trovane::mesh::wire
