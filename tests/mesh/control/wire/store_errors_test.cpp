/*
 * Checks, case by case, how a store error becomes a ControlError and then a wire error: some kinds
 * are renamed (NodeNotFound reads as JoinTokenInvalid, StaleRoles as ControlBusy), kinds built
 * with text keep it in the message, and kinds with no wire form map to std::nullopt.
 */
#include <gtest/gtest.h>

#include "mesh/control/wire/store_errors.hpp"

namespace trovane::mesh::control::wire {
namespace {

TEST(StoreErrorMapping, NodesSeeOnlyTheCodesTheyCanActOn) {
  using S = store::ControlStoreError;
  struct Case {
    S error;
    std::string message;
    std::optional<Error> wire;
  };
  // Built once so the expected message can reuse its own message() instead of spelling out the
  // engine text.
  const S engine = S::engine(S::Kind::EngineCommit, "disk full");
  const Case cases[] = {
      {S::simple(S::Kind::NodeNotFound), "JoinTokenInvalid", Error{"JoinTokenInvalid", "JoinTokenInvalid", false}},
      {S::simple(S::Kind::StaleRoles), "ControlBusy", Error{"ControlBusy", "ControlBusy", true}},
      {S::simple(S::Kind::JoinTokenExpired), "JoinTokenExpired", Error{"JoinTokenExpired", "JoinTokenExpired", false}},
      {S::with_text(S::Kind::RouteAdvertiseRejected, "overlap"), "RouteAdvertiseRejected: overlap",
       Error{"RouteAdvertiseRejected", "RouteAdvertiseRejected: overlap", false}},
      {S::with_text(S::Kind::NodeNameTaken, "n1"), "node_name `n1` already taken", std::nullopt},
      {engine, "transport closed: store error: " + engine.message(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ControlError mapped = control_error_from_store(c.error);
    EXPECT_EQ(mapped.message(), c.message);
    EXPECT_EQ(control_error_to_wire(mapped), c.wire);
  }
}

}  // namespace
}  // namespace trovane::mesh::control::wire
