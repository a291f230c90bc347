#pragma once

// Control frames: a 4-byte big-endian body length, then the UTF-8 JSON body of one
// `ControlMessage`, at most 1 MiB in either direction.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "mesh/wire/constants.hpp"
#include "mesh/wire/errors.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::wire {

// The body length declared by a 4-byte prefix.
std::uint32_t control_frame_body_len(std::span<const std::uint8_t, 4> prefix);

// The checks of a received frame before its JSON is decoded: length, size limit, UTF-8 and the
// strict pass. Returns the body (a view into `frame`); bytes after the body are ignored.
std::expected<std::string_view, ControlCodecError> check_control_frame(std::span<const std::uint8_t> frame);

// A whole frame (prefix and body) to the message.
std::expected<ControlMessage, ControlCodecError> decode_control_frame(std::span<const std::uint8_t> frame);

// A body to the message; the error is the JSON reader's text.
std::expected<ControlMessage, std::string> decode_control_message(std::string_view body);
// The same for a body that has passed the strict pass, whose refusal of repeated keys the JSON
// reader then need not repeat.
std::expected<ControlMessage, std::string> decode_strict_checked_body(std::string_view body);

// The message as one frame, or PayloadTooLarge when its JSON exceeds the limit.
std::expected<std::string, ControlEncodeError> encode_control_frame(const ControlMessage& message);

// A frame whose body was written after `kControlFramePrefix` placeholder bytes: the prefix is
// filled with the body's length, or PayloadTooLarge when the body exceeds `body_limit` (never more
// than the protocol's limit; a server may hold its own frames to less).
std::expected<std::string, ControlEncodeError> seal_control_frame(std::string frame,
                                                                  std::uint32_t body_limit = kMaxControlFrameBody);

// A frame held in three pieces, written one after the other: `shared` views bytes the caller keeps
// alive (a frame shared with other sessions), so the frame is never copied into one buffer.
struct SplicedFrame {
  std::string head;  // the length prefix and the JSON before `shared`
  std::string_view shared;
  std::string tail;

  std::size_t size() const { return head.size() + shared.size() + tail.size(); }
};

// The frame of a join result whose two snapshots were framed before as messages of their own (a
// pair shared with a broadcast): the peer map's JSON is referenced inside `peer_map_frame` as the
// frame's shared piece and the ACL's is copied out of `acl_frame`; put together, the pieces are
// byte for byte what encode_control_frame makes of the whole result. `result`'s own snapshot
// members are not read. A body above `body_limit` is PayloadTooLarge, as for seal_control_frame.
std::expected<SplicedFrame, ControlEncodeError> encode_join_result_frame(
    JoinResult result, std::string_view peer_map_frame, std::string_view acl_frame,
    std::uint32_t body_limit = kMaxControlFrameBody);

}  // namespace trovane::mesh::wire
