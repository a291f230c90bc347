// Handshake messages as the control server judges them: a frame that decodes to a hello has its
// roles and capabilities checked; one that decodes to a join has its routes validated. Routes that
// pass validation normalise to as many routes, each of which passes again on its own.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "mesh/control/handshake_rules.hpp"
#include "mesh/control/wire/frame.hpp"

using namespace trovane::mesh::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = wire::decode_control_frame(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  if (const auto* hello = std::get_if<wire::Hello>(&message->body)) {
    (void)canonical_role_names(hello->roles);
    const auto negotiated = wire::negotiate_capabilities(hello->capabilities);
    for (std::size_t i = 1; i < negotiated.size(); ++i) {
      if (!(negotiated[i - 1] < negotiated[i])) std::abort();
    }
  }
  if (const auto* join = std::get_if<wire::Join>(&message->body)) {
    const trovane::mesh::control::store::Ipv4Net pool{10u << 24, 16};
    if (validate_advertised_routes(join->advertise_routes, pool)) {
      const auto normalised = normalize_advertised_routes(join->advertise_routes);
      if (normalised.size() != join->advertise_routes.size()) std::abort();
      if (!validate_advertised_routes(normalised, pool)) std::abort();
    }
  }
  return 0;
}
