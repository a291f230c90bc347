#include "platform/network/netlink_decoder.hpp"

#include <net/if.h>

#include <cstring>

#include "commons/storage/path_text.hpp"
#include "commons/utf8.hpp"
#include "runtime/log/log.hpp"

namespace trovane::platform::network {

namespace {

constexpr std::size_t k_header_len = 16;

enum MessageType : std::uint16_t {
  new_link = 16,
  del_link = 17,
  new_addr = 20,
  del_addr = 21,
  new_route = 24,
  del_route = 25,
};

constexpr std::uint16_t k_attr_address = 1;
constexpr std::uint16_t k_attr_local = 2;
constexpr std::uint16_t k_attr_output_interface = 4;
constexpr std::uint8_t k_family_inet = 2;
constexpr std::uint8_t k_family_inet6 = 10;

template <typename T>
T read_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::size_t minimum_length(std::uint16_t type) {
  switch (type) {
    case new_link:
    case del_link: return 32;
    case new_addr:
    case del_addr: return 24;
    case new_route:
    case del_route: return 28;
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
    if (len < 4 || offset + len > message.size()) return;
    if (visit(Attribute{type, message.subspan(offset + 4, len - 4u)})) return;
    offset += align4(len);
  }
}

std::optional<IpAddress> address_of(std::span<const std::uint8_t> message) {
  if (message.size() < 28) return std::nullopt;
  std::uint8_t family = message[16];
  std::optional<IpAddress> found;
  walk_attributes(message, 24, [&](const Attribute& a) {
    if (a.type != k_attr_address && a.type != k_attr_local) return false;
    if (family == k_family_inet && a.payload.size() >= 4) {
      std::uint32_t bits = (std::uint32_t{a.payload[0]} << 24) | (std::uint32_t{a.payload[1]} << 16) |
                           (std::uint32_t{a.payload[2]} << 8) | a.payload[3];
      found = IpAddress::v4(bits);
    } else if (family == k_family_inet6 && a.payload.size() >= 16) {
      std::uint8_t raw[16];
      std::memcpy(raw, a.payload.data(), 16);
      found = IpAddress::v6_from_bytes(raw);
    }
    return found.has_value();
  });
  return found;
}

std::optional<std::uint32_t> output_interface_of(std::span<const std::uint8_t> message) {
  if (message.size() < 32) return std::nullopt;
  std::optional<std::uint32_t> index;
  walk_attributes(message, 28, [&](const Attribute& a) {
    if (a.type != k_attr_output_interface || a.payload.size() < 4) return false;
    index = read_at<std::uint32_t>(a.payload, 0);
    return true;
  });
  return index;
}

NetworkEvent decode_one(std::uint16_t type, std::span<const std::uint8_t> message, const InterfaceNameLookup& lookup) {
  switch (type) {
    case new_link:
    case del_link: {
      auto index = static_cast<std::uint32_t>(read_at<std::int32_t>(message, 20));
      return InterfaceChanged{lookup(index), {}, {}, type == new_link ? "link added" : "link removed"};
    }
    case new_addr:
    case del_addr: {
      InterfaceChanged e{lookup(read_at<std::uint32_t>(message, 20)), {}, {},
                         type == new_addr ? "address added" : "address removed"};
      if (auto address = address_of(message)) (type == new_addr ? e.added : e.removed).push_back(*address);
      return e;
    }
    default: {
      auto index = output_interface_of(message);
      return RouteChanged{index ? lookup(*index) : std::nullopt, type == new_route ? "route added" : "route deleted"};
    }
  }
}

}  // namespace

std::optional<std::string> interface_name_for_index(std::uint32_t index) {
  if (index == 0) return std::nullopt;
  char buffer[IF_NAMESIZE + 1] = {};
  if (::if_indextoname(index, buffer) == nullptr) return std::nullopt;
  std::string name(buffer);
  if (!commons::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::vector<NetworkEvent> decode_netlink_message(std::span<const std::uint8_t> bytes, const InterfaceNameLookup& lookup) {
  std::vector<NetworkEvent> events;
  std::size_t offset = 0;
  while (bytes.size() - offset >= k_header_len) {
    auto total = read_at<std::uint32_t>(bytes, offset);
    auto type = read_at<std::uint16_t>(bytes, offset + 4);
    if (total < k_header_len || total > bytes.size() - offset) break;
    auto minimum = minimum_length(type);
    if (minimum != 0 && total >= minimum) {
      events.push_back(decode_one(type, bytes.subspan(offset, total), lookup));
      runtime::log::trace(k_netlink_target, "Received Netlink message", {{"msg_type", type}});
    }
    // A total length near 4 GiB cannot be in the buffer, so the alignment cannot overflow.
    offset += align4(total);
    if (offset > bytes.size()) break;
  }
  return events;
}

}  // namespace trovane::platform::network
