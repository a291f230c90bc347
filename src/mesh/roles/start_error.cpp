/*
 * Turns a SupervisorError into operator text, showing name and detail according to the kind:
 * TlsConfig shows only detail, ComponentMissing only name, and AlreadyStarted neither.
 */
#include "mesh/roles/start_error.hpp"

#include <fmt/format.h>

namespace trovane::mesh::roles {

std::string SupervisorError::message() const {
  switch (kind) {
    case Kind::AlreadyStarted: return "supervisor already started";
    case Kind::TlsConfig: return fmt::format("tls config: {}", detail);
    case Kind::MissingNetworkField: return fmt::format("network config missing required field for role {}: {}", name, detail);
    case Kind::ComponentMissing: return fmt::format("mesh component `{}` is missing during start", name);
    case Kind::ControlListenerBind: return fmt::format("control listener bind {} failed: {}", name, detail);
    case Kind::RelayListenerBind: return fmt::format("relay listener bind {} failed: {}", name, detail);
  }
  // Reached only for a kind value outside the enumerators; it yields empty text.
  return {};
}

}  // namespace trovane::mesh::roles
