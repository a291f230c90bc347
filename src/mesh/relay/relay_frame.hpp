#pragma once

// Binary relay frames (the only unit on a relay TLS stream) and the UDP relay datagrams.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/bytes.hpp"

namespace trovane::mesh::relay {

// The TLS application protocol of relay connections.
inline constexpr std::string_view kRelayAlpn = "trovane-mesh-relay/1";
static_assert(kRelayAlpn.size() == 20);

// Relay frames: a 4-byte length, then 38 header bytes and the payload.
inline constexpr std::size_t kRelayFrameHeader = 42;
inline constexpr std::uint32_t kRelayFrameLenBase = 38;
inline constexpr std::uint32_t kRelayMaxFrameLen = 4096;
inline constexpr std::size_t kRelayMaxPayload = kRelayMaxFrameLen - kRelayFrameLenBase;  // 4058
inline constexpr std::uint8_t kRelayFrameVersion = 1;

// UDP relay datagrams.
inline constexpr std::string_view kUdpRelayMagic = "ORU1";
inline constexpr std::size_t kUdpRelayNonceLen = 16;

enum class RelayFrameKind : std::uint8_t {
  WireGuardPacket = 1,
  CapabilityHello = 2,
  CapabilityAck = 3,
  UdpRelayRegister = 4,
};
std::string_view relay_frame_kind_name(RelayFrameKind kind);

enum class RelayDirection : std::uint8_t { EdgeToRelay, RelayToEdge };
std::string_view relay_direction_name(RelayDirection direction);

struct RelayFrame {
  RelayFrameKind kind = RelayFrameKind::WireGuardPacket;
  commons::crypto::Bytes32 node_id{};
  std::uint16_t flags = 0;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const RelayFrame&, const RelayFrame&) = default;
};

// A WireGuard frame where it lies in a receive buffer: its payload stays valid until the buffer is
// read into again.
struct RelayFrameView {
  commons::crypto::Bytes32 node_id{};
  std::span<const std::uint8_t> payload;
};

struct RelayFrameHeaderError {
  enum class Kind : std::uint8_t { Truncated, TrailingBytes, FrameLenInvariantViolated, NonZeroFlags };
  Kind kind = Kind::Truncated;
  std::uint32_t declared = 0;  // FrameLenInvariantViolated
  std::uint32_t expected = 0;  // FrameLenInvariantViolated
  std::uint16_t flags = 0;     // NonZeroFlags

  std::string debug() const;
  friend bool operator==(const RelayFrameHeaderError&, const RelayFrameHeaderError&) = default;
};

struct RelayFrameError {
  enum class Kind : std::uint8_t { MalformedFrame, OversizedFrame, UnknownVersion, UnknownKind, WrongDirection };
  Kind kind = Kind::MalformedFrame;
  RelayFrameHeaderError header;  // MalformedFrame
  std::uint32_t frame_len = 0;   // OversizedFrame
  std::uint8_t byte = 0;         // UnknownVersion, UnknownKind
  RelayFrameKind frame_kind = RelayFrameKind::WireGuardPacket;  // WrongDirection
  RelayDirection direction = RelayDirection::EdgeToRelay;       // WrongDirection

  std::string message() const;
  friend bool operator==(const RelayFrameError&, const RelayFrameError&) = default;
};

struct RelayFrameEncodeError {
  std::size_t payload_len = 0;
  std::string message() const;
  friend bool operator==(const RelayFrameEncodeError&, const RelayFrameEncodeError&) = default;
};

// `bytes` must hold exactly one whole frame, length field included. The payload goes into a
// recycled buffer when there is one.
std::expected<RelayFrame, RelayFrameError> decode_relay_frame(std::span<const std::uint8_t> bytes);

// Payload buffers of frames that have been written go back to a small pool of the thread's own,
// which decoding draws on: a relay forwarding frames allocates none once the first have passed.
void recycle_payload_buffer(std::vector<std::uint8_t> buffer);

std::expected<std::vector<std::uint8_t>, RelayFrameEncodeError> encode_relay_frame(const RelayFrame& frame);
// Writes the kRelayFrameHeader bytes that go before a payload of `payload_len` bytes (at most
// kRelayMaxPayload) to `out`.
void write_relay_frame_header(std::uint8_t* out, RelayFrameKind kind, const commons::crypto::Bytes32& node_id,
                              std::uint16_t flags, std::size_t payload_len);
// Appends the frame's bytes to `out` (nothing is appended on failure).
std::expected<void, RelayFrameEncodeError> append_relay_frame(std::vector<std::uint8_t>& out, const RelayFrame& frame);

// WrongDirection when the receiver (reading frames that travel in `direction`) may not get `kind`.
std::expected<void, RelayFrameError> check_relay_direction(RelayFrameKind kind, RelayDirection direction);

// What a stream reader may conclude from the first 4 bytes alone: the frame's total size
// (4 + frame_len), or OversizedFrame / MalformedFrame(Truncated) at once.
std::expected<std::size_t, RelayFrameError> relay_frame_total_len(std::span<const std::uint8_t, 4> prefix);

// The bytes received on a relay stream and not yet taken as frames. Reads go into `space()`;
// `next()` takes whole frames off the front, in order, and judges a frame's length from its first
// 4 bytes alone, so a length that will be refused fails before its body is waited for.
class RelayFrameBuffer {
 public:
  // A read takes several TLS records at once where they wait (a busy relay stream receives up to
  // 128 KiB ahead): one read, one pass to the hub and one move of a split frame to the front per
  // 64 KiB, instead of per record.
  static constexpr std::size_t kMaxRead = 65536;

  static constexpr std::size_t kCapacity = kMaxRead + 4 + kRelayMaxFrameLen;

  // Room for the next read, up to kMaxRead bytes (never empty); made when first needed.
  std::span<std::uint8_t> space();
  // Gives the memory back while no bytes wait in it (an idle session holds none).
  void release_if_empty();
  void commit(std::size_t n) { end_ += n; }
  std::size_t buffered() const { return end_ - begin_; }

  // The next whole frame received in `direction`, nothing while it is incomplete.
  std::expected<std::optional<RelayFrame>, RelayFrameError> next(RelayDirection direction);
  // Whether a whole frame waits, judged from its first 4 bytes alone (the errors of next() that
  // those show).
  std::expected<bool, RelayFrameError> holds_whole_frame() const;
  // The next frame when it is a whole and sound WireGuard frame (those travel either way);
  // otherwise nothing, and whatever is there stays for next().
  std::optional<RelayFrame> next_wireguard();
  // The same, left where it lies: valid until space() is called again.
  std::optional<RelayFrameView> next_wireguard_view();

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// ---- UDP relay datagrams ("ORU1") -------------------------------------------------------------

enum class UdpRelayKind : std::uint8_t { Register = 1, RegisterAck = 2, DataToRelay = 3, DataFromRelay = 4 };

using UdpRelayNonce = std::array<std::uint8_t, kUdpRelayNonceLen>;

// A datagram the relay accepts: a register (nonce) or data to relay (destination and message,
// the message a view into the datagram).
struct UdpRelayInbound {
  UdpRelayKind kind = UdpRelayKind::Register;
  UdpRelayNonce nonce{};
  commons::crypto::Bytes32 node_id{};
  std::span<const std::uint8_t> message;
};

// Parses a datagram as the relay receives it; nothing for everything the relay drops silently
// (short, wrong magic, relay-to-node kinds, unknown kinds, wrong lengths).
std::optional<UdpRelayInbound> parse_udp_relay_datagram(std::span<const std::uint8_t> datagram);

std::vector<std::uint8_t> udp_relay_register(const UdpRelayNonce& nonce);
std::vector<std::uint8_t> udp_relay_register_ack(const UdpRelayNonce& nonce);
std::vector<std::uint8_t> udp_relay_data_to_relay(const commons::crypto::Bytes32& destination,
                                                  std::span<const std::uint8_t> message);
std::vector<std::uint8_t> udp_relay_data_from_relay(const commons::crypto::Bytes32& source,
                                                    std::span<const std::uint8_t> message);
// Turns a data datagram to the relay, as parsed, into the one the relay sends on: the same
// message from `source`, in place (both have the same length).
void turn_udp_relay_data_to_node(std::span<std::uint8_t> datagram, const commons::crypto::Bytes32& source);

}  // namespace trovane::mesh::relay
