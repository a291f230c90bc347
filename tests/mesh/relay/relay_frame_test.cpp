/*
 * Tests the relay frame wire format and its readers. raw_frame builds bytes field by field so a
 * decoding case can break one field at a time, and encoding is checked against fixed hex.
 * RelayFrameBuffer is driven the way a socket reader would drive it: fill space(), commit() what
 * was read, then pull frames with next() or the WireGuard fast paths until no whole frame is left.
 * The last test covers the short UDP relay datagrams, which either parse or are dropped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mesh/relay/relay_frame.hpp"
#include "mesh/wire/wire_test_support.hpp"

namespace trovane::mesh::relay {
namespace {

using wire::testing::filled32;
using wire::testing::hex_of;

// A frame built field by field, so each test can break exactly one field.
std::vector<std::uint8_t> raw_frame(std::uint32_t frame_len, std::uint8_t version, std::uint8_t kind,
                                    std::uint16_t flags, std::uint16_t payload_len, std::size_t total) {
  // Every byte not set below, the node id and payload included, is 0x33; total may be shorter than
  // the header, which gives truncated input.
  std::vector<std::uint8_t> b(total, 0x33);
  // frame_len is four big-endian bytes and counts everything after itself, so a frame with no
  // payload has frame_len 38 and is 42 bytes long.
  const std::uint8_t head[8] = {static_cast<std::uint8_t>(frame_len >> 24), static_cast<std::uint8_t>(frame_len >> 16),
                                static_cast<std::uint8_t>(frame_len >> 8),  static_cast<std::uint8_t>(frame_len),
                                version, kind, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  // Copies only as much header as fits, so a total of 4 holds nothing but the length field.
  for (std::size_t i = 0; i < 8 && i < total; ++i) b[i] = head[i];
  // The payload length is big-endian at bytes 40-41, after the 32-byte node id that starts at byte
  // 8; inputs of 41 bytes or fewer have no payload length.
  if (total > 41) {
    b[40] = static_cast<std::uint8_t>(payload_len >> 8);
    b[41] = static_cast<std::uint8_t>(payload_len);
  }
  return b;
}

TEST(RelayFrame, DecodingTable) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: decodes
  };
  // The order of the checks is pinned here: length first (0xffffffff with a bad version and kind
  // still reads as oversized), then version before kind, kind before flags, then frame_len against
  // payload_len (40 declared, 38 + 1 = 39 expected).
  const Case cases[] = {
      {"largest frame", raw_frame(4096, 1, 1, 0, 4058, 4100), ""},
      {"empty payload", raw_frame(38, 1, 1, 0, 0, 42), ""},
      {"oversized", raw_frame(4097, 1, 1, 0, 4059, 4101), "oversized_frame: frame_len = 4097, max = 4096"},
      {"oversized whatever follows", raw_frame(0xffffffff, 9, 9, 9, 0, 4), "oversized_frame: frame_len = 4294967295, max = 4096"},
      {"three bytes", {0, 0, 0}, "malformed_frame: Truncated"},
      {"short of frame_len", raw_frame(40, 1, 1, 0, 2, 43), "malformed_frame: Truncated"},
      {"one byte too many", raw_frame(38, 1, 1, 0, 0, 43), "malformed_frame: TrailingBytes"},
      {"frame_len below header", raw_frame(37, 1, 1, 0, 0, 41), "malformed_frame: Truncated"},
      {"version before kind", raw_frame(38, 2, 9, 0, 0, 42), "unknown_version: 2"},
      {"kind zero", raw_frame(38, 1, 0, 1, 0, 42), "unknown_kind: 0"},
      {"kind five", raw_frame(38, 1, 5, 0, 0, 42), "unknown_kind: 5"},
      {"flags", raw_frame(38, 1, 1, 1, 0, 42), "malformed_frame: NonZeroFlags(1)"},
      {"length invariant", raw_frame(40, 1, 1, 0, 1, 44),
       "malformed_frame: FrameLenInvariantViolated { declared: 40, expected: 39 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_relay_frame(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // The payload is everything past the 42-byte header.
      EXPECT_EQ(r->payload.size(), c.bytes.size() - 42);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(RelayFrame, EncodesAndDecodesBack) {
  RelayFrame frame{RelayFrameKind::UdpRelayRegister, filled32(0x11), 0, std::vector<std::uint8_t>(16, 7)};
  const auto bytes = encode_relay_frame(frame).value();
  ASSERT_EQ(bytes.size(), 42u + 16u);
  // 0x36 = 54 = 38 + 16 is frame_len, then version 01, kind 04 for this UdpRelayRegister frame,
  // and flags 0000.
  EXPECT_EQ(hex_of(std::span(bytes).first(8)), "0000003601040000");
  EXPECT_EQ(hex_of(std::span(bytes).subspan(40, 2)), "0010");
  EXPECT_EQ(decode_relay_frame(bytes).value(), frame);

  // 4058 payload bytes fill the 4096 frame_len exactly, giving 4100 bytes; encoding refuses one
  // byte more.
  frame.payload.assign(4058, 1);
  EXPECT_EQ(encode_relay_frame(frame).value().size(), 4100u);
  frame.payload.push_back(1);
  EXPECT_EQ(encode_relay_frame(frame).error().message(), "payload too large: 4059 bytes (max frame size is 4096 bytes)");
}

TEST(RelayFrame, DirectionRules) {
  using K = RelayFrameKind;
  using D = RelayDirection;
  struct Case {
    K kind;
    D direction;
    bool allowed;
  };
  const Case cases[] = {
      {K::WireGuardPacket, D::EdgeToRelay, true},  {K::WireGuardPacket, D::RelayToEdge, true},
      {K::CapabilityHello, D::EdgeToRelay, true},  {K::CapabilityHello, D::RelayToEdge, false},
      {K::CapabilityAck, D::RelayToEdge, true},    {K::CapabilityAck, D::EdgeToRelay, false},
      {K::UdpRelayRegister, D::EdgeToRelay, true}, {K::UdpRelayRegister, D::RelayToEdge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(relay_frame_kind_name(c.kind)) + " " + std::string(relay_direction_name(c.direction)));
    EXPECT_EQ(check_relay_direction(c.kind, c.direction).has_value(), c.allowed);
  }
  EXPECT_EQ(check_relay_direction(K::CapabilityAck, D::EdgeToRelay).error().message(),
            "wrong_direction: kind CapabilityAck not allowed for EdgeToRelay");
}

// Only the 4 length bytes are needed, so a reader can refuse a frame before reading its body:
// 0x1000 = 4096 gives 4100 in all, 4097 is oversized, and 37 is below the 38-byte header.
TEST(RelayFrame, StreamReaderJudgesTheLengthAtOnce) {
  EXPECT_EQ(relay_frame_total_len(std::array<std::uint8_t, 4>{0, 0, 0x10, 0}).value(), 4100u);
  EXPECT_EQ(relay_frame_total_len(std::array<std::uint8_t, 4>{0, 0, 0x10, 1}).error().message(),
            "oversized_frame: frame_len = 4097, max = 4096");
  EXPECT_EQ(relay_frame_total_len(std::array<std::uint8_t, 4>{0, 0, 0, 37}).error().message(), "malformed_frame: Truncated");
}

// Reads as large as the buffer offers, frames of many sizes straddling them: every frame comes
// out whole, in order, with its own payload, while the payload buffers of earlier frames are
// recycled (a recycled buffer keeps nothing of its old contents).
TEST(RelayFrame, StreamBufferKeepsFramesWholeAcrossReadsWithRecycledPayloads) {
  std::vector<std::uint8_t> stream;
  std::vector<RelayFrame> sent;
  // Payload sizes step by 977 modulo 4059, so they run from empty to the maximum and frame
  // boundaries fall at varied places within reads.
  for (std::size_t i = 0; stream.size() < 4 * RelayFrameBuffer::kMaxRead; ++i) {
    RelayFrame f{RelayFrameKind::WireGuardPacket, filled32(static_cast<std::uint8_t>(i)), 0,
                 std::vector<std::uint8_t>((i * 977) % (kRelayMaxPayload + 1), static_cast<std::uint8_t>(i))};
    ASSERT_TRUE(append_relay_frame(stream, f).has_value());
    sent.push_back(std::move(f));
  }
  RelayFrameBuffer buffer;
  std::size_t at = 0;
  std::size_t got = 0;
  while (at < stream.size()) {
    const auto space = buffer.space();
    const std::size_t n = std::min(space.size(), stream.size() - at);
    std::memcpy(space.data(), stream.data() + at, n);
    buffer.commit(n);
    at += n;
    // next() gives a value holding no frame once the remaining bytes are not yet a whole frame,
    // and an error only for a bad frame.
    for (;;) {
      auto frame = buffer.next(RelayDirection::EdgeToRelay);
      ASSERT_TRUE(frame.has_value()) << frame.error().message();
      if (!*frame) break;
      ASSERT_LT(got, sent.size());
      EXPECT_EQ(**frame, sent[got]) << "frame " << got;
      // Later frames may reuse this buffer, so the comparison with sent also shows that a recycled
      // buffer keeps none of its old bytes.
      recycle_payload_buffer(std::move((*frame)->payload));
      ++got;
    }
  }
  EXPECT_EQ(got, sent.size());
  EXPECT_EQ(buffer.buffered(), 0u);
}

// Frames already read are taken without a read only while they are whole, sound WireGuard
// frames; anything else stays where it is for next(), which judges it as it always does.
TEST(RelayFrame, BufferedWireGuardFramesAreTakenUntilAnythingElseComes) {
  // The node id and the payload {4, tag} both carry the tag.
  auto wireguard = [](std::uint8_t tag) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(append_relay_frame(out, RelayFrame{RelayFrameKind::WireGuardPacket, filled32(tag), 0, {4, tag}}));
    return out;
  };
  std::vector<std::uint8_t> registration;
  ASSERT_TRUE(append_relay_frame(registration, RelayFrame{RelayFrameKind::UdpRelayRegister, {}, 0, std::vector<std::uint8_t>(16, 7)}));
  // A whole frame with nonzero flags, which next() rejects.
  const auto flagged = raw_frame(40, 1, 1, 1, 2, 44);
  // 20 bytes, short even of a header.
  auto half = wireguard('z');
  half.resize(20);
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint8_t>> parts;
    std::string taken;  // tags of the frames taken without a read
    std::string next;   // what next() then says: a kind, an error, or "incomplete"
  };
  // The fast path stops at the first thing that is not a whole, sound WireGuard frame and leaves
  // it in place for next().
  const Case cases[] = {
      {"another kind", {wireguard('a'), wireguard('b'), registration, wireguard('c')}, "ab", "UdpRelayRegister"},
      {"unsound", {wireguard('a'), flagged}, "a", "malformed_frame: NonZeroFlags(1)"},
      {"incomplete", {wireguard('a'), half}, "a", "incomplete"},
      {"nothing", {}, "", "incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFrameBuffer buffer;
    for (const auto& part : c.parts) {
      std::memcpy(buffer.space().data(), part.data(), part.size());
      buffer.commit(part.size());
    }
    std::string taken;
    while (auto f = buffer.next_wireguard()) taken += static_cast<char>(f->payload[1]);
    EXPECT_EQ(taken, c.taken);
    const auto next = buffer.next(RelayDirection::EdgeToRelay);
    // Maps next()'s three outcomes to one string: the error text, the frame's kind name, or
    // "incomplete".
    const std::string said = !next ? next.error().message() : *next ? std::string(relay_frame_kind_name((*next)->kind)) : "incomplete";
    EXPECT_EQ(said, c.next);

    // Left where they lie, the same frames are taken and the same rest stays.
    RelayFrameBuffer in_place;
    for (const auto& part : c.parts) {
      std::memcpy(in_place.space().data(), part.data(), part.size());
      in_place.commit(part.size());
    }
    std::string viewed;
    // The view variant reads frames where they lie and must stop at the same place as
    // next_wireguard().
    while (auto v = in_place.next_wireguard_view()) {
      EXPECT_EQ(v->node_id, filled32(v->payload[1]));
      viewed += static_cast<char>(v->payload[1]);
    }
    EXPECT_EQ(viewed, c.taken);
    const auto after = in_place.next(RelayDirection::EdgeToRelay);
    EXPECT_EQ(!after ? after.error().message() : *after ? std::string(relay_frame_kind_name((*after)->kind)) : "incomplete", c.next);
  }
}

TEST(UdpRelayDatagram, AcceptsRegisterAndDataAndDropsTheRest) {
  UdpRelayNonce nonce;
  nonce.fill(9);
  const auto reg = udp_relay_register(nonce);
  // The parser checks exact sizes (21 bytes for a register, 38 for data with a one-byte message),
  // so the same datagrams one byte short or long are dropped.
  ASSERT_EQ(reg.size(), 21u);
  EXPECT_EQ(hex_of(std::span(reg).first(5)), "4f52553101");
  const auto parsed = parse_udp_relay_datagram(reg);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind, UdpRelayKind::Register);
  EXPECT_EQ(parsed->nonce, nonce);

  const std::uint8_t message[1] = {0xaa};
  const auto data = udp_relay_data_to_relay(filled32(5), message);
  ASSERT_EQ(data.size(), 38u);
  const auto in = parse_udp_relay_datagram(data);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->kind, UdpRelayKind::DataToRelay);
  EXPECT_EQ(in->node_id, filled32(5));
  ASSERT_EQ(in->message.size(), 1u);
  EXPECT_EQ(in->message[0], 0xaa);

  auto with_size = [](std::vector<std::uint8_t> d, std::size_t n) {
    d.resize(n, 0);
    return d;
  };
  auto other_magic = reg;
  other_magic[3] = '2';
  // Dropped: empty or magic-only input, a register of the wrong size, data with no message byte, a
  // changed magic, the datagrams the relay itself sends, and an unknown type byte.
  const std::vector<std::vector<std::uint8_t>> dropped = {
      {},
      {'O', 'R', 'U', '1'},
      with_size(reg, 20),
      with_size(reg, 22),
      with_size(data, 37),
      other_magic,
      udp_relay_register_ack(nonce),
      udp_relay_data_from_relay(filled32(5), message),
      {'O', 'R', 'U', '1', 9, 0, 0},
  };
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(parse_udp_relay_datagram(dropped[i]).has_value());
  }
}

}  // namespace
}  // namespace trovane::mesh::relay
