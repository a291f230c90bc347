/*
 * Builds the display text of each NetworkEvent by visiting the variant with one formatter overload
 * per alternative, and forwards events to a broadcast sender, whose return value (the receiver
 * count) passes straight back to the caller.
 */
#include "platform/network/network_event.hpp"

#include <fmt/format.h>

namespace trovane::platform::network {

namespace {

// Joins the addresses with ", "; an empty list gives an empty string, which InterfaceChanged never
// formats because it skips empty lists.
std::string address_list(const std::vector<IpAddress>& addresses) {
  std::string text;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) text += ", ";
    text += addresses[i].to_string();
  }
  return text;
}

struct Formatter {
  std::string operator()(const DefaultRouteChanged& e) const {
    return fmt::format("DefaultRouteChanged: {} \u2192 {} ({})", e.old_interface.value_or("none"),
                       e.new_interface.value_or("none"), e.detail);
  }
  std::string operator()(const RouteChanged& e) const {
    if (e.interface) return fmt::format("RouteChanged({}): {}", *e.interface, e.reason);
    return fmt::format("RouteChanged: {}", e.reason);
  }
  std::string operator()(const InterfaceChanged& e) const {
    std::string body = e.reason;
    // Added and removed addresses follow the reason, e.g. "link up +[a, b]", each part only when
    // its list is non-empty.
    if (!e.added.empty()) body += " +[" + address_list(e.added) + "]";
    if (!e.removed.empty()) body += " -[" + address_list(e.removed) + "]";
    return fmt::format("InterfaceChanged({}): {}", e.interface.value_or("unknown"), body);
  }
  std::string operator()(const ResyncRequired& e) const { return "ResyncRequired: " + e.reason; }
};

}  // namespace

std::string format_network_event(const NetworkEvent& event) { return std::visit(Formatter{}, event); }

std::size_t send_network_event(const NetworkEventSender& sender, NetworkEvent event) {
  return sender.send(std::move(event));
}

}  // namespace trovane::platform::network
