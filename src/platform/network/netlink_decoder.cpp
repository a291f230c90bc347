/*
 * Turns one route netlink datagram into network events by walking its messages by their length
 * field, skipping unknown message types and messages shorter than their type's minimum, and
 * decoding link, address and route messages. Interface indexes become names through a lookup that
 * gives nothing for index 0, an unknown index or a name that is not valid UTF-8. Attribute walks
 * stop at the first attribute that does not fit, so a truncated message still yields what was
 * readable.
 */
#include "platform/network/netlink_decoder.hpp"

#include <net/if.h>

#include <cstring>

#include "commons/storage/path_text.hpp"
#include "commons/utf8.hpp"
#include "runtime/log/log.hpp"

namespace trovane::platform::network {

namespace {

constexpr std::size_t kHeaderLen = 16;

enum MessageType : std::uint16_t {
  NewLink = 16,
  DelLink = 17,
  NewAddr = 20,
  DelAddr = 21,
  NewRoute = 24,
  DelRoute = 25,
};

constexpr std::uint16_t kAttrAddress = 1;
constexpr std::uint16_t kAttrLocal = 2;
constexpr std::uint16_t kAttrOutputInterface = 4;
constexpr std::uint8_t kFamilyInet = 2;
constexpr std::uint8_t kFamilyInet6 = 10;

template <typename T>
T read_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Rounds up to a multiple of 4: align4(5) = 8, align4(8) = 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Returns 0 for every type outside the six handled, which the caller skips; each minimum reaches
// past the interface index read at offset 20.
std::size_t minimum_length(std::uint16_t type) {
  switch (type) {
    case NewLink:
    case DelLink: return 32;
    case NewAddr:
    case DelAddr: return 24;
    case NewRoute:
    case DelRoute: return 28;
    default: return 0;
  }
}

struct Attribute {
  std::uint16_t type;
  std::span<const std::uint8_t> payload;
};

// Walks the attributes of one message from `start`; stops at the first one that does not fit.
template <typename Visit>
void walk_attributes(std::span<const std::uint8_t> message, std::size_t start, Visit&& visit) {
  std::size_t offset = start;
  while (message.size() >= offset + 4) {
    auto len = read_at<std::uint16_t>(message, offset);
    auto type = read_at<std::uint16_t>(message, offset + 2);
    // A length below 4 cannot hold the attribute's own header, and one running past the message
    // end marks truncation.
    if (len < 4 || offset + len > message.size()) return;
    // The visitor returns true to stop the walk.
    if (visit(Attribute{type, message.subspan(offset + 4, len - 4u)})) return;
    offset += align4(len);
  }
}

std::optional<IpAddress> address_of(std::span<const std::uint8_t> message) {
  // Address attributes start at offset 24; below 28 bytes no attribute header fits.
  if (message.size() < 28) return std::nullopt;
  // The family byte sits right after the 16-byte header.
  std::uint8_t family = message[16];
  std::optional<IpAddress> found;
  walk_attributes(message, 24, [&](const Attribute& a) {
    if (a.type != kAttrAddress && a.type != kAttrLocal) return false;
    if (family == kFamilyInet && a.payload.size() >= 4) {
      // Bytes 192 168 1 5 give 0xC0A80105, most significant first.
      std::uint32_t bits = (std::uint32_t{a.payload[0]} << 24) | (std::uint32_t{a.payload[1]} << 16) |
                           (std::uint32_t{a.payload[2]} << 8) | a.payload[3];
      found = IpAddress::v4(bits);
    } else if (family == kFamilyInet6 && a.payload.size() >= 16) {
      std::uint8_t raw[16];
      std::memcpy(raw, a.payload.data(), 16);
      found = IpAddress::v6_from_bytes(raw);
    }
    // The first address or local attribute that parses wins; one with too short a payload is
    // skipped and the walk goes on.
    return found.has_value();
  });
  return found;
}

std::optional<std::uint32_t> output_interface_of(std::span<const std::uint8_t> message) {
  // Route attributes start at offset 28; below 32 bytes no attribute header fits.
  if (message.size() < 32) return std::nullopt;
  std::optional<std::uint32_t> index;
  walk_attributes(message, 28, [&](const Attribute& a) {
    if (a.type != kAttrOutputInterface || a.payload.size() < 4) return false;
    index = read_at<std::uint32_t>(a.payload, 0);
    return true;
  });
  return index;
}

NetworkEvent decode_one(std::uint16_t type, std::span<const std::uint8_t> message, const InterfaceNameLookup& lookup) {
  switch (type) {
    case NewLink:
    case DelLink: {
      // Reads the field as signed and converts it to the unsigned index the lookup takes.
      auto index = static_cast<std::uint32_t>(read_at<std::int32_t>(message, 20));
      return InterfaceChanged{lookup(index), {}, {}, type == NewLink ? "link added" : "link removed"};
    }
    case NewAddr:
    case DelAddr: {
      InterfaceChanged e{lookup(read_at<std::uint32_t>(message, 20)), {}, {},
                         type == NewAddr ? "address added" : "address removed"};
      // An address message without a parsable address still yields an event, with empty lists.
      if (auto address = address_of(message)) (type == NewAddr ? e.added : e.removed).push_back(*address);
      return e;
    }
    // Only NewRoute and DelRoute reach here, since minimum_length sends every other type to the
    // caller's skip.
    default: {
      auto index = output_interface_of(message);
      // A route without an output-interface attribute gives an event with no interface, which the
      // filter lets through.
      return RouteChanged{index ? lookup(*index) : std::nullopt, type == NewRoute ? "route added" : "route deleted"};
    }
  }
}

}  // namespace

std::optional<std::string> interface_name_for_index(std::uint32_t index) {
  if (index == 0) return std::nullopt;
  // One byte beyond IF_NAMESIZE, zero-filled, so the copied name ends in a terminator.
  char buffer[IF_NAMESIZE + 1] = {};
  if (::if_indextoname(index, buffer) == nullptr) return std::nullopt;
  std::string name(buffer);
  if (!commons::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::vector<NetworkEvent> decode_netlink_message(std::span<const std::uint8_t> bytes, const InterfaceNameLookup& lookup) {
  std::vector<NetworkEvent> events;
  std::size_t offset = 0;
  // The offset never exceeds the size, because of the check at the loop's end, so this subtraction
  // cannot wrap.
  while (bytes.size() - offset >= kHeaderLen) {
    auto total = read_at<std::uint32_t>(bytes, offset);
    auto type = read_at<std::uint16_t>(bytes, offset + 4);
    // A length shorter than a header or longer than what remains ends decoding; earlier messages
    // keep their events.
    if (total < kHeaderLen || total > bytes.size() - offset) break;
    auto minimum = minimum_length(type);
    if (minimum != 0 && total >= minimum) {
      events.push_back(decode_one(type, bytes.subspan(offset, total), lookup));
      runtime::log::trace(kNetlinkTarget, "Received Netlink message", {{"msg_type", type}});
    }
    // A total length near 4 GiB cannot be in the buffer, so the alignment cannot overflow.
    offset += align4(total);
    // Padding that reaches past the end of the datagram also ends the loop.
    if (offset > bytes.size()) break;
  }
  return events;
}

}  // namespace trovane::platform::network
