/*
 * Encodes and decodes relay frames and UDP relay datagrams, and buffers a stream's received bytes
 * until whole frames can be taken. check_relay_frame validates every header field.
 * decode_relay_frame copies the payload into a buffer drawn from a per-thread pool, which
 * recycle_payload_buffer refills. RelayFrameBuffer takes frames off its front, through next() for
 * any kind or next_wireguard_view() for WireGuard frames without copying. Encoding writes the
 * 42-byte big-endian header and then the payload. UDP datagrams carry a 4-byte magic and a kind
 * byte before their fields.
 */
#include "mesh/relay/relay_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace trovane::mesh::relay {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
  // Big-endian: the bytes 00 00 01 00 give 256.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

RelayFrameError malformed(RelayFrameHeaderError::Kind kind) {
  RelayFrameError e;
  e.kind = RelayFrameError::Kind::MalformedFrame;
  e.header.kind = kind;
  return e;
}

RelayFrameError oversized(std::uint32_t frame_len) {
  RelayFrameError e;
  e.kind = RelayFrameError::Kind::OversizedFrame;
  e.frame_len = frame_len;
  return e;
}

// Enough for the frames of a few wake-ups in flight; anything beyond is freed.
constexpr std::size_t kPayloadPoolBuffers = 256;

// thread_local, so each thread has a pool of its own and needs no lock; a buffer recycled on one
// thread only serves decodes on that same thread.
std::vector<std::vector<std::uint8_t>>& payload_pool() {
  thread_local std::vector<std::vector<std::uint8_t>> pool;
  return pool;
}

std::vector<std::uint8_t> reusable_payload_buffer() {
  auto& pool = payload_pool();
  // With the pool empty the buffer starts without capacity, and the later assign allocates.
  if (pool.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(pool.back());
  pool.pop_back();
  return buffer;
}

}  // namespace

void recycle_payload_buffer(std::vector<std::uint8_t> buffer) {
  auto& pool = payload_pool();
  // Buffers with no capacity save nothing, and no decoded payload needs more than
  // kRelayMaxPayload, so neither is kept; the pool also stops at 256 buffers.
  if (buffer.capacity() == 0 || buffer.capacity() > kRelayMaxPayload || pool.size() >= kPayloadPoolBuffers) return;
  // Reserved once at its cap, so the pool itself never reallocates as it fills.
  if (pool.capacity() == 0) pool.reserve(kPayloadPoolBuffers);
  // clear() keeps the capacity, which is what the pool exists to reuse.
  buffer.clear();
  pool.push_back(std::move(buffer));
}

std::string_view relay_frame_kind_name(RelayFrameKind kind) {
  switch (kind) {
    case RelayFrameKind::WireGuardPacket: return "WireGuardPacket";
    case RelayFrameKind::CapabilityHello: return "CapabilityHello";
    case RelayFrameKind::CapabilityAck: return "CapabilityAck";
    case RelayFrameKind::UdpRelayRegister: return "UdpRelayRegister";
  }
  // Reached only for a value outside the four enumerators.
  return "WireGuardPacket";
}

std::string_view relay_direction_name(RelayDirection direction) {
  return direction == RelayDirection::EdgeToRelay ? "EdgeToRelay" : "RelayToEdge";
}

std::string RelayFrameHeaderError::debug() const {
  switch (kind) {
    case Kind::Truncated: return "Truncated";
    case Kind::TrailingBytes: return "TrailingBytes";
    case Kind::FrameLenInvariantViolated:
      return fmt::format("FrameLenInvariantViolated {{ declared: {}, expected: {} }}", declared, expected);
    case Kind::NonZeroFlags: return fmt::format("NonZeroFlags({})", flags);
  }
  return {};
}

std::string RelayFrameError::message() const {
  switch (kind) {
    case Kind::MalformedFrame: return "malformed_frame: " + header.debug();
    case Kind::OversizedFrame: return fmt::format("oversized_frame: frame_len = {}, max = {}", frame_len, kRelayMaxFrameLen);
    case Kind::UnknownVersion: return fmt::format("unknown_version: {}", byte);
    case Kind::UnknownKind: return fmt::format("unknown_kind: {}", byte);
    case Kind::WrongDirection:
      return fmt::format("wrong_direction: kind {} not allowed for {}", relay_frame_kind_name(frame_kind),
                         relay_direction_name(direction));
  }
  return {};
}

std::string RelayFrameEncodeError::message() const {
  return fmt::format("payload too large: {} bytes (max frame size is {} bytes)", payload_len, kRelayMaxFrameLen);
}

// For example, a prefix declaring 38 gives 42, a frame with an empty payload; 4097 is
// OversizedFrame; 16 is Truncated, because frame_len must at least cover the 38 header bytes after
// the length.
std::expected<std::size_t, RelayFrameError> relay_frame_total_len(std::span<const std::uint8_t, 4> prefix) {
  const std::uint32_t frame_len = be32(prefix.data());
  if (frame_len > kRelayMaxFrameLen) return std::unexpected(oversized(frame_len));
  if (frame_len < kRelayFrameLenBase) return std::unexpected(malformed(RelayFrameHeaderError::Kind::Truncated));
  return std::size_t{4} + frame_len;
}

namespace {

// One frame's fields as checked, its payload where it lies in the bytes given.
struct CheckedFrame {
  RelayFrameKind kind;
  const std::uint8_t* node_id;
  std::span<const std::uint8_t> payload;
};

// Layout: bytes 0–3 frame_len, 4 version, 5 kind, 6–7 flags, 8–39 node id, 40–41 payload length,
// then the payload. The length is checked first, so an oversized frame is reported as such rather
// than as truncated.
std::expected<CheckedFrame, RelayFrameError> check_relay_frame(std::span<const std::uint8_t> bytes) {
  using H = RelayFrameHeaderError::Kind;
  if (bytes.size() < 4) return std::unexpected(malformed(H::Truncated));
  const std::uint32_t frame_len = be32(bytes.data());
  if (frame_len > kRelayMaxFrameLen) return std::unexpected(oversized(frame_len));
  if (bytes.size() < std::size_t{4} + frame_len) return std::unexpected(malformed(H::Truncated));
  if (bytes.size() > std::size_t{4} + frame_len) return std::unexpected(malformed(H::TrailingBytes));
  // This follows the exact-size checks and guards the reads of bytes 4 to 41 below; for example,
  // frame_len 10 with 14 bytes given is Truncated.
  if (frame_len < kRelayFrameLenBase) return std::unexpected(malformed(H::Truncated));
  const std::uint8_t* p = bytes.data();
  if (p[4] != kRelayFrameVersion) {
    RelayFrameError e;
    e.kind = RelayFrameError::Kind::UnknownVersion;
    e.byte = p[4];
    return std::unexpected(e);
  }
  // Only the four RelayFrameKind values pass, so the cast below always names an enumerator.
  if (p[5] < 1 || p[5] > 4) {
    RelayFrameError e;
    e.kind = RelayFrameError::Kind::UnknownKind;
    e.byte = p[5];
    return std::unexpected(e);
  }
  if (const std::uint16_t flags = be16(p + 6); flags != 0) {
    RelayFrameError e = malformed(H::NonZeroFlags);
    e.header.flags = flags;
    return std::unexpected(e);
  }
  const std::uint16_t payload_len = be16(p + 40);
  // The payload length must account for the whole frame. A payload_len of 100 requires frame_len
  // 138, so a declared 140 is reported as declared 140 and expected 138.
  if (frame_len != kRelayFrameLenBase + payload_len) {
    RelayFrameError e = malformed(H::FrameLenInvariantViolated);
    e.header.declared = frame_len;
    e.header.expected = kRelayFrameLenBase + payload_len;
    return std::unexpected(e);
  }
  // node_id and payload point into `bytes` and are valid only as long as those bytes are.
  return CheckedFrame{static_cast<RelayFrameKind>(p[5]), p + 8,
                      std::span<const std::uint8_t>(p + kRelayFrameHeader, payload_len)};
}

}  // namespace

std::expected<RelayFrame, RelayFrameError> decode_relay_frame(std::span<const std::uint8_t> bytes) {
  const auto checked = check_relay_frame(bytes);
  if (!checked) return std::unexpected(checked.error());
  RelayFrame frame;
  frame.kind = checked->kind;
  std::memcpy(frame.node_id.data(), checked->node_id, 32);
  frame.payload = reusable_payload_buffer();
  // assign reuses a recycled buffer's capacity. At most 4058 bytes are copied, a size
  // recycle_payload_buffer accepts back.
  frame.payload.assign(checked->payload.begin(), checked->payload.end());
  return frame;
}

void write_relay_frame_header(std::uint8_t* p, RelayFrameKind kind, const commons::crypto::Bytes32& node_id,
                              std::uint16_t flags, std::size_t payload_len) {
  // With payload_len 100, frame_len is 138 and is written as 00 00 00 8A. Callers keep payload_len
  // at or below kRelayMaxPayload, so the 16-bit length field does not truncate.
  const std::uint32_t frame_len = kRelayFrameLenBase + static_cast<std::uint32_t>(payload_len);
  p[0] = static_cast<std::uint8_t>(frame_len >> 24);
  p[1] = static_cast<std::uint8_t>(frame_len >> 16);
  p[2] = static_cast<std::uint8_t>(frame_len >> 8);
  p[3] = static_cast<std::uint8_t>(frame_len);
  p[4] = kRelayFrameVersion;
  p[5] = static_cast<std::uint8_t>(kind);
  p[6] = static_cast<std::uint8_t>(flags >> 8);
  p[7] = static_cast<std::uint8_t>(flags);
  std::memcpy(p + 8, node_id.data(), 32);
  p[40] = static_cast<std::uint8_t>(payload_len >> 8);
  p[41] = static_cast<std::uint8_t>(payload_len);
}

std::expected<void, RelayFrameEncodeError> append_relay_frame(std::vector<std::uint8_t>& out, const RelayFrame& frame) {
  const std::size_t n = frame.payload.size();
  // The check comes before anything is appended, which keeps `out` untouched on failure.
  if (n > kRelayMaxPayload) return std::unexpected(RelayFrameEncodeError{n});
  std::array<std::uint8_t, kRelayFrameHeader> header;
  write_relay_frame_header(header.data(), frame.kind, frame.node_id, frame.flags, n);
  // Appended, not resized and overwritten: a batch of frames is not zeroed first.
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return {};
}

std::expected<std::vector<std::uint8_t>, RelayFrameEncodeError> encode_relay_frame(const RelayFrame& frame) {
  std::vector<std::uint8_t> out;
  // Reserved to the exact size, so the append needs one allocation.
  out.reserve(kRelayFrameHeader + frame.payload.size());
  if (auto done = append_relay_frame(out, frame); !done) return std::unexpected(done.error());
  return out;
}

void RelayFrameBuffer::release_if_empty() {
  // Memory is freed only when every byte has been taken; the next space() allocates again.
  if (begin_ != end_) return;
  bytes_.reset();
  begin_ = end_ = 0;
}

std::span<std::uint8_t> RelayFrameBuffer::space() {
  // Left uninitialised: only the bytes read are touched.
  if (!bytes_) bytes_.reset(new std::uint8_t[kCapacity]);
  // An empty buffer restarts at the front without copying. Otherwise the unread bytes move to the
  // front only when fewer than kMaxRead bytes remain after them. With kCapacity at 69636, end_
  // 69000 and begin_ 68000 leave 636 bytes at the end, so 1000 bytes move and end_ becomes 1000;
  // with end_ 3000, no move is needed. Moving invalidates any RelayFrameView taken earlier.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (kCapacity - end_ < kMaxRead) {
    std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // min keeps the span inside the allocation. With 5000 unread bytes after a move, the span is
  // 64636 bytes.
  return std::span(bytes_.get() + end_, std::min(kMaxRead, kCapacity - end_));
}

std::expected<bool, RelayFrameError> RelayFrameBuffer::holds_whole_frame() const {
  // With fewer than 4 bytes the length is not yet known, which is not an error.
  if (end_ - begin_ < 4) return false;
  const auto total = relay_frame_total_len(std::span<const std::uint8_t, 4>(bytes_.get() + begin_, 4));
  if (!total) return std::unexpected(total.error());
  // For example, 30 bytes held under a prefix declaring 38 need 42 bytes, so the answer is false.
  return end_ - begin_ >= *total;
}

std::expected<std::optional<RelayFrame>, RelayFrameError> RelayFrameBuffer::next(RelayDirection direction) {
  const auto whole = holds_whole_frame();
  if (!whole) return std::unexpected(whole.error());
  if (!*whole) return std::nullopt;
  // holds_whole_frame has already refused lengths outside 38..4096, so this total fits in the
  // buffered bytes.
  const std::size_t total = std::size_t{4} + be32(bytes_.get() + begin_);
  auto frame = decode_relay_frame(std::span<const std::uint8_t>(bytes_.get() + begin_, total));
  // The frame is consumed before its errors are returned, so a frame that fails to decode or
  // arrives in the wrong direction is not met again.
  begin_ += total;
  if (!frame) return std::unexpected(frame.error());
  if (auto allowed = check_relay_direction(frame->kind, direction); !allowed) return std::unexpected(allowed.error());
  return std::optional<RelayFrame>(std::move(*frame));
}

std::optional<RelayFrame> RelayFrameBuffer::next_wireguard() {
  // Recorded before the view advances begin_. The span from `from` to the new begin_ is then
  // exactly the frame check_relay_frame accepted, so the decode below cannot fail.
  const std::size_t from = begin_;
  const auto view = next_wireguard_view();
  if (!view) return std::nullopt;
  // Sound as judged by the view; decoding copies the payload out.
  auto frame = decode_relay_frame(std::span<const std::uint8_t>(bytes_.get() + from, begin_ - from));
  return std::move(*frame);
}

std::optional<RelayFrameView> RelayFrameBuffer::next_wireguard_view() {
  // The kind is the frame's sixth byte.
  const std::size_t held = end_ - begin_;
  // The kind byte is read only once a whole header is there; any other kind stays for next().
  if (held < kRelayFrameHeader || bytes_[begin_ + 5] != static_cast<std::uint8_t>(RelayFrameKind::WireGuardPacket)) {
    return std::nullopt;
  }
  // The length is judged by check_relay_frame once the frame is all there.
  const std::size_t total = std::size_t{4} + be32(bytes_.get() + begin_);
  // An incomplete WireGuard frame is left in place to wait for more bytes.
  if (held < total) return std::nullopt;
  // A frame decode_relay_frame would refuse stays for next(), which reports it.
  const auto checked = check_relay_frame(std::span<const std::uint8_t>(bytes_.get() + begin_, total));
  // Nothing is consumed on failure, so next() meets the same bytes and reports the error.
  if (!checked) return std::nullopt;
  RelayFrameView view;
  std::memcpy(view.node_id.data(), checked->node_id, 32);
  view.payload = checked->payload;
  begin_ += total;
  return view;
}

std::expected<void, RelayFrameError> check_relay_direction(RelayFrameKind kind, RelayDirection direction) {
  // WireGuard packets pass either way, CapabilityHello and UdpRelayRegister only towards the
  // relay, and CapabilityAck only towards the edge. A CapabilityAck read as EdgeToRelay gives
  // WrongDirection.
  const bool allowed = kind == RelayFrameKind::WireGuardPacket ||
                       (direction == RelayDirection::EdgeToRelay &&
                        (kind == RelayFrameKind::CapabilityHello || kind == RelayFrameKind::UdpRelayRegister)) ||
                       (direction == RelayDirection::RelayToEdge && kind == RelayFrameKind::CapabilityAck);
  if (allowed) return {};
  RelayFrameError e;
  e.kind = RelayFrameError::Kind::WrongDirection;
  e.frame_kind = kind;
  e.direction = direction;
  return std::unexpected(e);
}

namespace {

constexpr std::size_t kUdpHeader = 5;  // "ORU1" and the kind byte

std::vector<std::uint8_t> udp_datagram(UdpRelayKind kind, std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) {
  // Sized exactly: a register datagram is 5 + 16 = 21 bytes.
  std::vector<std::uint8_t> out(kUdpHeader + a.size() + b.size());
  std::memcpy(out.data(), kUdpRelayMagic.data(), 4);
  out[4] = static_cast<std::uint8_t>(kind);
  // Empty spans are skipped, since their data pointer need not be valid for memcpy.
  if (!a.empty()) std::memcpy(out.data() + kUdpHeader, a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + kUdpHeader + a.size(), b.data(), b.size());
  return out;
}

}  // namespace

std::optional<UdpRelayInbound> parse_udp_relay_datagram(std::span<const std::uint8_t> d) {
  if (d.size() < kUdpHeader || std::memcmp(d.data(), kUdpRelayMagic.data(), 4) != 0) return std::nullopt;
  UdpRelayInbound in;
  switch (d[4]) {
    case static_cast<std::uint8_t>(UdpRelayKind::Register):
      // A register must be exactly 21 bytes.
      if (d.size() != kUdpHeader + kUdpRelayNonceLen) return std::nullopt;
      in.kind = UdpRelayKind::Register;
      std::memcpy(in.nonce.data(), d.data() + kUdpHeader, kUdpRelayNonceLen);
      return in;
    case static_cast<std::uint8_t>(UdpRelayKind::DataToRelay):
      // Data must carry a 32-byte destination and at least one message byte, so 38 bytes at
      // minimum.
      if (d.size() < kUdpHeader + 32 + 1) return std::nullopt;
      in.kind = UdpRelayKind::DataToRelay;
      std::memcpy(in.node_id.data(), d.data() + kUdpHeader, 32);
      // The message views `d` and lives only as long as the datagram's buffer.
      in.message = d.subspan(kUdpHeader + 32);
      return in;
    // RegisterAck and DataFromRelay also end here: the relay sends those kinds and does not accept
    // them.
    default: return std::nullopt;
  }
}

std::vector<std::uint8_t> udp_relay_register(const UdpRelayNonce& nonce) {
  return udp_datagram(UdpRelayKind::Register, nonce, {});
}
std::vector<std::uint8_t> udp_relay_register_ack(const UdpRelayNonce& nonce) {
  return udp_datagram(UdpRelayKind::RegisterAck, nonce, {});
}
std::vector<std::uint8_t> udp_relay_data_to_relay(const commons::crypto::Bytes32& destination,
                                                  std::span<const std::uint8_t> message) {
  return udp_datagram(UdpRelayKind::DataToRelay, destination, message);
}
std::vector<std::uint8_t> udp_relay_data_from_relay(const commons::crypto::Bytes32& source,
                                                    std::span<const std::uint8_t> message) {
  return udp_datagram(UdpRelayKind::DataFromRelay, source, message);
}

void turn_udp_relay_data_to_node(std::span<std::uint8_t> datagram, const commons::crypto::Bytes32& source) {
  // DataToRelay and DataFromRelay share one layout, kind at byte 4 and node id at bytes 5–36, so
  // the datagram is rewritten in place without copying the message. The datagram must hold at
  // least 37 bytes, as parse_udp_relay_datagram ensures for data.
  datagram[4] = static_cast<std::uint8_t>(UdpRelayKind::DataFromRelay);
  std::memcpy(datagram.data() + kUdpHeader, source.data(), source.size());
}

}  // namespace trovane::mesh::relay
