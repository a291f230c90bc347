#pragma once

#include "mesh/control/store/store_error.hpp"
#include "mesh/control/wire/errors.hpp"

namespace trovane::mesh::control::wire {

// How a control store failure reaches the protocol: the failures a node can act on keep their own
// code, stale roles become a retryable ControlBusy, a taken name stays local, and everything else
// ends the session as "store error: {}" without telling the node why.
ControlError control_error_from_store(const store::ControlStoreError& error);

}  // namespace trovane::mesh::control::wire
