#pragma once

// Why the mesh roles could not be started. Shown to the operator inside
// "mesh supervisor start failed: {}".

#include <cstdint>
#include <string>

namespace trovane::mesh::roles {

struct SupervisorError {
  enum class Kind : std::uint8_t {
    AlreadyStarted,
    TlsConfig,            // detail: the TLS configuration's text
    MissingNetworkField,  // name: the role, detail: the field
    ComponentMissing,     // name: the component
    ControlListenerBind,  // name: the address, detail: the I/O error
    RelayListenerBind,    // name: the address, detail: the I/O error
  };
  Kind kind = Kind::AlreadyStarted;
  std::string name;
  std::string detail;

  std::string message() const;
  friend bool operator==(const SupervisorError&, const SupervisorError&) = default;
};

}  // namespace trovane::mesh::roles
