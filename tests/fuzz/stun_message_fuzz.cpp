// STUN datagrams as the control role's STUN service reads them. A request that decodes with a
// mapped address must survive being answered: the response decodes to the same address.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "mesh/stun/stun_message.hpp"

using namespace trovane::mesh::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = decode_stun_message(std::span<const std::uint8_t>(data, size));
  if (!message || !message->xor_mapped_address) return 0;
  const auto response = encode_binding_success(message->transaction_id, *message->xor_mapped_address);
  const auto back = decode_stun_message(response);
  if (!back || !back->has_fingerprint || back->xor_mapped_address != message->xor_mapped_address) std::abort();
  return 0;
}
