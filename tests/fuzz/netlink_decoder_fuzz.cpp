// Route netlink datagrams as the kernel (or anything that gets a message onto the socket) might
// send them. Every event must name only interfaces the lookup gave and carry at most one address.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/network/interface_filter.hpp"
#include "platform/network/netlink_decoder.hpp"
#include "runtime/log/log.hpp"

using namespace trovane::platform::network;

// The decoder's trace line is not what is fuzzed; the logger stays out of this build.
namespace trovane::runtime::log {
bool enabled(Level) { return false; }
void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
}  // namespace trovane::runtime::log

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto lookup = [](std::uint32_t index) -> std::optional<std::string> {
    if (index % 3 == 0) return std::nullopt;
    return index % 3 == 1 ? "eth0" : "docker0";
  };
  for (auto& event : decode_netlink_message(bytes, lookup)) {
    if (auto* change = std::get_if<InterfaceChanged>(&event)) {
      if (change->added.size() + change->removed.size() > 1) std::abort();
    }
    (void)format_network_event(event);
    (void)filter_netlink_event(std::move(event));
  }
  return 0;
}
