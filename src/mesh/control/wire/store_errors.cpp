/*
 * Turns a control store failure into the protocol's ControlError with one switch on the store's
 * kind. Most kinds keep a code of the same name, a few are folded together or renamed, and the two
 * kinds that carry text pass that text on through ControlError's named constructors.
 */
#include "mesh/control/wire/store_errors.hpp"

namespace trovane::mesh::control::wire {

ControlError control_error_from_store(const store::ControlStoreError& error) {
  using S = store::ControlStoreError::Kind;
  using C = ControlError::Kind;
  switch (error.kind) {
    case S::JoinTokenInvalid:
    // NodeNotFound falls through to the invalid-token code, so a node sees the same answer whether
    // its token was bad or its record is gone.
    case S::NodeNotFound: return ControlError(C::JoinTokenInvalid);
    case S::JoinTokenExpired: return ControlError(C::JoinTokenExpired);
    case S::JoinTokenConsumed: return ControlError(C::JoinTokenConsumed);
    case S::JoinTokenRoleMismatch: return ControlError(C::JoinTokenRoleMismatch);
    case S::NodeDisabled: return ControlError(C::NodeDisabled);
    case S::ControlIdentityChanged: return ControlError(C::ControlIdentityChanged);
    case S::StateSchemaMismatch: return ControlError(C::StateSchemaMismatch);
    case S::StaleRoles: return ControlError(C::ControlBusy);
    case S::RouteAdvertiseRejected: return ControlError::route_advertise_rejected(error.text);
    case S::NodeNameTaken: return ControlError::node_name_taken(error.text);
    // Every kind not listed above ends up here, with the store's own message appended to a fixed
    // prefix.
    default: return ControlError::transport_closed("store error: " + error.message());
  }
}

}  // namespace trovane::mesh::control::wire
