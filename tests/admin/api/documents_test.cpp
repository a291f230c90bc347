#include "admin/api/documents.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "formats/json/parser.hpp"

namespace trovane::admin::api {
namespace {

// Each answer as the server writes it, in the bytes operators' scripts and older clients read:
// key order, null for an absent value, keys left out. Reading the bytes back through the same
// declaration and writing again gives the same bytes.
struct Case {
  std::string_view name;
  std::function<std::string()> write;
  std::string_view bytes;
  std::function<std::string(const formats::Value&)> read_and_write;
};

template <class T, std::size_t N>
Case round_trip(std::string_view name, const json::Codec<T, N>& declared, T value, std::string_view bytes) {
  return Case{name, [&declared, value] { return write_document(declared, value); }, bytes,
              [&declared](const formats::Value& tree) {
                auto back = record::read(declared.reader, tree);
                return back ? write_document(declared, *back) : "refused: " + back.error().message;
              }};
}

TEST(AdminDocuments, WriteTheWireBytesAndReadBackTheSame) {
  NodeEntry full{"abcd", "abcdef", "n1", "10.0.0.2", {"edge"}, {}, 7, true, false, std::nullopt, {"10.1.0.0/16"}};
  NodeEntry plain{"abcd", std::nullopt, "n\"2", "10.0.0.3", {}, {"relay"}, 0, std::nullopt, true, "gone", {}};
  TokenEntry token{"jc_a", std::nullopt, {"edge"}, 1, 2, false, std::nullopt, 0, 5, "x"};
  const Case cases[] = {
      round_trip("issue request, defaults", kIssueJoinRequest,
                 IssueJoinRequest{std::nullopt, std::nullopt, 3600, 1, false, "pin"},
                 R"({"roles":null,"label":null,"expires_in_secs":3600,"max_uses":1,"reusable":false,"trust_mode":"pin"})"),
      round_trip("reason request", kRemoveNodeRequest, ReasonRequest{"a\nb"}, R"({"reason":"a\nb"})"),
      round_trip("rename request", kRenameNodeRequest, RenameNodeRequest{"n"}, R"({"node_name":"n"})"),
      round_trip("node listing", kNodeListing, NodeListing{{full, plain}},
                 R"({"nodes":[{"node_id_short":"abcd","node_id":"abcdef","node_name":"n1","mesh_ip":"10.0.0.2",)"
                 R"("roles":["edge"],"capabilities":[],"last_seen_unix":7,"online":true,"disabled":false,)"
                 R"("disabled_reason":null,"advertised_routes":["10.1.0.0/16"]},)"
                 R"({"node_id_short":"abcd","node_name":"n\"2","mesh_ip":"10.0.0.3","roles":[],)"
                 R"("capabilities":["relay"],"last_seen_unix":0,"disabled":true,"disabled_reason":"gone",)"
                 R"("advertised_routes":[]}]})"),
      round_trip("token listing", kTokenListing, TokenListing{{token}},
                 R"({"tokens":[{"token_id":"jc_a","label":null,"roles":["edge"],"created_at_unix_seconds":1,)"
                 R"("expires_at_unix_seconds":2,"reusable":false,"max_uses":null,"use_count":0,)"
                 R"("revoked_at_unix_seconds":5,"revoked_reason":"x"}]})"),
      round_trip("issued", kJoinCodeIssued, JoinCodeIssued{"code", "jc_b", 9, {"edge", "relay"}},
                 R"({"join_code":"code","token_id":"jc_b","expires_at_unix_seconds":9,"roles":["edge","relay"]})"),
      round_trip("revoked", kTokenRevoked, TokenRevoked{"jc_b", 4, std::nullopt},
                 R"({"token_id":"jc_b","revoked_at_unix_seconds":4,"revoked_reason":null})"),
      round_trip("disabled", kNodeDisabled, NodeDisabled{"ff", "f", true, "bounded_delay", 3},
                 R"({"node_id":"ff","node_id_short":"f","control_converged":true,"relay_convergence":"bounded_delay",)"
                 R"("peer_map_epoch":3})"),
      round_trip("removed", kNodeRemoved, NodeRemoved{"ff", "f", "n", "10.0.0.9", 3, true, "bounded_delay"},
                 R"({"node_id":"ff","node_id_short":"f","released_node_name":"n","released_mesh_ip":"10.0.0.9",)"
                 R"("peer_map_epoch":3,"control_converged":true,"relay_convergence":"bounded_delay"})"),
      round_trip("renamed", kNodeRenamed, NodeRenamed{"ff", "f", "a", "b", false, 0},
                 R"({"node_id":"ff","node_id_short":"f","old_node_name":"a","node_name":"b","changed":false,)"
                 R"("peer_map_epoch":0})"),
      round_trip("refusal", kErrorEnvelope, ErrorEnvelope{false, {"not_found", "node \u00e9 not found", false}},
                 R"({"ok":false,"error":{"code":"not_found","message":"node é not found","retryable":false}})"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = c.write();
    EXPECT_EQ(written, c.bytes);
    auto tree = formats::json::parse(written);
    ASSERT_TRUE(tree);
    EXPECT_EQ(c.read_and_write(*tree), written);
  }
}

TEST(AdminDocuments, ReasonBodiesNameTheirRouteWhenRefused) {
  for (const auto& [declared, description] :
       {std::pair{&kRevokeTokenRequest, "RevokeTokenRequest"}, std::pair{&kDisableNodeRequest, "DisableNodeRequest"},
        std::pair{&kRemoveNodeRequest, "RemoveNodeRequest"}}) {
    auto refused = record::read(declared->reader, *formats::json::parse("[]"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, std::string("invalid length 0, expected struct ") + description + " with 1 element");
  }
}

}  // namespace
}  // namespace trovane::admin::api
