// Handshake messages as the control server judges them: a frame that decodes to a hello has its
// roles and capabilities checked; one that decodes to a join has its routes validated. Routes that
// pass validation normalise to as many routes, each of which passes again on its own. Roles that
// pass come back unchanged when read again, and a resume may drop gateway from them but never add
// it. The key and signature of a join or resume are checked over a nonce whatever their bytes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "commons/crypto/ed25519.hpp"
#include "mesh/control/handshake_rules.hpp"
#include "mesh/wire/frame.hpp"

using namespace trovane::mesh::control;
namespace wire = trovane::mesh::wire;

namespace {

void check_roles(const std::vector<std::string>& names) {
  const auto roles = canonical_role_names(names);
  if (!roles) return;
  const auto again = canonical_role_names(*roles);
  if (!again || *again != *roles) std::abort();
  if (classify_role_transition(*roles, *roles) != RoleTransition::Same) std::abort();
  std::vector<std::string> without = *roles;
  std::erase(without, "gateway");
  if (without.size() == roles->size()) return;
  if (classify_role_transition(without, *roles) != RoleTransition::GatewayDropped) std::abort();
  if (classify_role_transition(*roles, without) != RoleTransition::Other) std::abort();
}

void check_signature(const wire::Bytes32& key, const wire::Bytes64& signature) {
  static const std::array<std::uint8_t, 32> nonce{1, 2, 3};
  (void)trovane::commons::crypto::ed25519_verify(key, nonce, signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = wire::decode_control_frame(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  if (const auto* hello = std::get_if<wire::Hello>(&message->body)) {
    check_roles(hello->roles);
    const auto negotiated = wire::negotiate_capabilities(hello->capabilities);
    for (std::size_t i = 1; i < negotiated.size(); ++i) {
      if (!(negotiated[i - 1] < negotiated[i])) std::abort();
    }
  }
  if (const auto* join = std::get_if<wire::Join>(&message->body)) {
    check_signature(join->ed25519_public_key, join->challenge_signature);
    const trovane::mesh::store::Ipv4Network pool{10u << 24, 16};
    if (validate_advertised_routes(join->advertise_routes, pool)) {
      const auto normalised = normalize_advertised_routes(join->advertise_routes);
      if (normalised.size() != join->advertise_routes.size()) std::abort();
      if (!validate_advertised_routes(normalised, pool)) std::abort();
    }
  }
  if (const auto* resume = std::get_if<wire::Resume>(&message->body)) {
    check_signature(resume->node_id.bytes, resume->challenge_signature);
  }
  return 0;
}
