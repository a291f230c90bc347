/*
 * Checks the store-wide integrity scan against one deliberate damage at a time. For each case, the
 * test joins two nodes and inserts two dynamic join-token specs, then closes the store. It applies
 * the damage through a raw write that bypasses the store's checks. It then expects
 * verify_store_integrity either to pass or to return exactly the first finding's text. Neither the
 * scan nor the refused open_control_store may change a byte of the file, and the open error must
 * end with the scan's message. The helpers read a record, hand it to a lambda to change, and
 * re-encode it in the same transaction.
 */
#include <gtest/gtest.h>

#include <functional>

#include "mesh/store/integrity.hpp"
#include "mesh/store/store_support.hpp"

namespace trovane::mesh::store {
namespace {

using namespace testing;

// kC is never joined, so its id stands for a node that the indexes or usage list name but the
// nodes table lacks.
const TestNode kA = test_node(1), kB = test_node(2), kC = test_node(3);
// The scan's messages print node ids in this short hex form, so the expected texts are built from
// these.
const std::string pa = node_id_short_hex(kA.id), pb = node_id_short_hex(kB.id),
                  pc = node_id_short_hex(kC.id);

// Builds a 4-byte big-endian IpIndex key for 10.0.0.last, matching the encode_u32_be(mesh_ip) form
// used for node A's key. For example, last = 250 gives 0x0A0000FA, which the messages print as
// 10.0.0.250.
std::string ip_of(std::uint8_t last) { return encode_u32_be((10u << 24) | last); }

// Dereferences both the lookup and the decode without checks, so it is only called for a node
// known to be stored and readable.
NodeRecord read_node(Txn& txn, const TestNode& n) {
  return *decode_node_record(**txn.get(Table::Nodes, bytes_of(n.id)));
}
// An empty key means the record's own node_id. A different key stores the record under a truncated
// or foreign key, which is how the key-mismatch cases are built.
void write_node(Txn& txn, const NodeRecord& r, std::string key = {}) {
  if (key.empty()) key = bytes_of(r.node_id);
  ASSERT_TRUE(txn.put(Table::Nodes, key, *encode_node_record(r)));
}
// Read-modify-write inside one transaction, so a case changes a single field and leaves the rest
// of the record valid.
void edit_node(Txn& txn, const TestNode& n, const std::function<void(NodeRecord&)>& change) {
  auto r = read_node(txn, n);
  change(r);
  write_node(txn, r);
}
// The usage row is looked up under the hash of the token text "open", and the cases assume the two
// joins left that row in place.
TokenUsageRecord read_usage(Txn& txn) {
  return *decode_token_usage_record(**txn.get(Table::TokenUsage, bytes_of(hash_join_token("open"))));
}
// Writes back under the record's own token_hash, so an edit changes fields without also creating a
// key mismatch.
void edit_usage(Txn& txn, const std::function<void(TokenUsageRecord&)>& change) {
  auto u = read_usage(txn);
  change(u);
  ASSERT_TRUE(txn.put(Table::TokenUsage, bytes_of(u.token_hash), *encode_token_usage_record(u)));
}
// Spec records are keyed by their token_id string, such as "jc_one".
JoinTokenSpecRecord read_spec(Txn& txn, std::string_view id) {
  return *decode_join_token_spec_record(**txn.get(Table::JoinTokenSpecs, id));
}
void edit_spec(Txn& txn, std::string_view id, const std::function<void(JoinTokenSpecRecord&)>& change) {
  auto s = read_spec(txn, id);
  change(s);
  ASSERT_TRUE(txn.put(Table::JoinTokenSpecs, id, *encode_join_token_spec_record(s)));
}
// The scan prints join-token hashes as this short hex prefix, so expected texts use it rather than
// the full hash.
std::string h4(std::string_view token) { return hex_prefix(hash_join_token(token), 4); }

// The damage callback runs inside a raw write transaction and receives node A's 4-byte IpIndex
// key, despite the parameter name. An empty error means the scan must pass.
struct Case {
  std::string name;
  std::function<void(Txn&, std::string ip_a)> damage;
  std::string error;  // "{ip}" stands for node A's mesh IP
};

TEST(IntegrityScan, ReportsTheFirstFindingWithItsText) {
  // A finding about a value held by two nodes names them with the lesser id first, so the expected
  // order depends on how A's and B's ids compare.
  const bool a_first = kA.id < kB.id;
  const std::string first = a_first ? pa : pb, second = a_first ? pb : pa;
  // Each entry makes one change, because the scan stops at its first finding. The entries with an
  // empty error show edge cases the scan accepts.
  const Case cases[] = {
      {"clean store passes", [](Txn&, auto) {}, ""},
      {"short node key",
       [](Txn& t, auto) { write_node(t, read_node(t, kA), bytes_of(kA.id).substr(0, 31)); },
       "state corrupted: nodes key must be 32 bytes, got 31"},
      {"record under another key", [](Txn& t, auto) { write_node(t, read_node(t, kA), bytes_of(kC.id)); },
       "state corrupted: nodes key " + pc + " does not match record.node_id " + pa},
      {"undecodable record",
       [](Txn& t, auto) { ASSERT_TRUE(t.put(Table::Nodes, bytes_of(kA.id), "{}")); },
       "json (de)serialize failed: "},
      {"id not derived from the key",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.ed25519_public_key = kB.public_key; }); },
       "state corrupted: node " + pa + " does not match BLAKE3 of its ed25519_public_key (derived " +
           pb + ")"},
      {"empty name", [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.node_name = ""; }); },
       "state corrupted: node_name is empty"},
      {"empty roles", [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.roles = {}; }); },
       "state corrupted: node " + pa + " has empty roles"},
      {"repeated role",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.roles = {"edge", "gateway", "edge"}; }); },
       "state corrupted: node " + pa + " has duplicate role `edge`"},
      {"empty capability",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.capabilities = {"", "a"}; }); },
       "state corrupted: node " + pa + " has empty capability"},
      {"unsorted capabilities",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.capabilities = {"b", "a"}; }); },
       "state corrupted: node " + pa + " has duplicate or unsorted capability `a`"},
      {"repeated capability",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.capabilities = {"a", "a"}; }); },
       "state corrupted: node " + pa + " has duplicate or unsorted capability `a`"},
      {"prefix capability order passes",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.capabilities = {"a", "ab"}; }); }, ""},
      {"upper-case key passes",
       [](Txn& t, auto) {
         // Sixty-four upper-case hex characters pass, while 63 or 65 characters are refused below,
         // so the check is on length and hex digits, not case.
         edit_node(t, kA, [](auto& r) { r.wireguard_public_key = std::string(64, 'F'); });
       },
       ""},
      {"63-character key",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.wireguard_public_key.pop_back(); }); },
       "state corrupted: node " + pa + " has invalid wireguard_public_key"},
      {"65-character key",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.wireguard_public_key += "a"; }); },
       "state corrupted: node " + pa + " has invalid wireguard_public_key"},
      {"route /33",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.advertised_routes = {"10.0.0.0/33"}; }); },
       "state corrupted: node " + pa + " has invalid advertised route `10.0.0.0/33`"},
      {"route without prefix",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.advertised_routes = {"10.0.0.0"}; }); },
       "state corrupted: node " + pa + " has invalid advertised route `10.0.0.0`"},
      {"routes with host bits pass",
       [](Txn& t, auto) {
         edit_node(t, kA, [](auto& r) { r.advertised_routes = {"10.0.0.0/8", "10.1.2.3/8"}; });
       },
       ""},
      {"disabled without time",
       [](Txn& t, auto) {
         // Disabled without disabled_at_unix is refused, but a disable time on an allocated node
         // is accepted, as the next-but-one case shows.
         edit_node(t, kA, [](auto& r) { r.allocation_state = AllocationState::Disabled; });
       },
       "state corrupted: node " + pa + " has allocation_state=Disabled but disabled_at_unix is missing"},
      {"reason without time",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.disabled_reason = "x"; }); },
       "state corrupted: node " + pa + " has disabled_reason but disabled_at_unix is missing"},
      {"allocated with a disable time passes",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.disabled_at_unix = 5; }); }, ""},
      {"shared mesh IP",
       [](Txn& t, auto) {
         // B takes A's address while the ip index still maps it to A, so the duplicate check is
         // the first to fire.
         auto a = read_node(t, kA);
         edit_node(t, kB, [&](auto& r) { r.mesh_ip = a.mesh_ip; });
       },
       "state corrupted: mesh IP {ip} is referenced by both " + first + " and " + second},
      {"shared name",
       [](Txn& t, auto) {
         // Deleting B's own name entry removes the "missing index for node-b" finding, so the
         // shared name is what the scan reports.
         edit_node(t, kB, [&](auto& r) { r.node_name = "node-a"; });
         ASSERT_TRUE(*t.del(Table::NameIndex, "node-b"));
       },
       "state corrupted: node_name `node-a` is referenced by both " + first + " and " + second},
      {"address index missing", [](Txn& t, auto ip) { ASSERT_TRUE(*t.del(Table::IpIndex, ip)); },
       "state corrupted: ip_index missing for {ip}"},
      {"address index value short",
       [](Txn& t, auto ip) { ASSERT_TRUE(t.put(Table::IpIndex, ip, std::string(16, 'x'))); },
       "state corrupted: ip_index value must be 32 bytes, got 16"},
      {"address index to another node",
       [](Txn& t, auto ip) { ASSERT_TRUE(t.put(Table::IpIndex, ip, bytes_of(kB.id))); },
       "state corrupted: ip_index for {ip} points to " + pb + ", expected " + pa},
      {"address index left for a removed node",
       [](Txn& t, auto) { ASSERT_TRUE(t.put(Table::IpIndex, ip_of(250), bytes_of(kC.id))); },
       "state corrupted: ip_index for 10.0.0.250 points to missing node " + pc},
      {"second address for a node",
       [](Txn& t, auto) { ASSERT_TRUE(t.put(Table::IpIndex, ip_of(250), bytes_of(kA.id))); },
       "state corrupted: ip_index for 10.0.0.250 points to node " + pa + " with mesh_ip {ip}"},
      {"renamed in nodes only",
       [](Txn& t, auto) { edit_node(t, kA, [](auto& r) { r.node_name = "node-z"; }); },
       "state corrupted: name_index missing for `node-z`"},
      {"name index value short",
       [](Txn& t, auto) { ASSERT_TRUE(t.put(Table::NameIndex, "node-a", std::string(16, 'x'))); },
       "state corrupted: name_index value must be 32 bytes, got 16"},
      {"name index to another node",
       [](Txn& t, auto) { ASSERT_TRUE(t.put(Table::NameIndex, "node-a", bytes_of(kB.id))); },
       "state corrupted: name_index for `node-a` points to " + pb + ", expected " + pa},
      {"name index left for a removed node",
       [](Txn& t, auto) { ASSERT_TRUE(t.put(Table::NameIndex, "ghost", bytes_of(kC.id))); },
       "state corrupted: name_index for `ghost` points to missing node " + pc},
      {"second name for a node",
       [](Txn& t, auto) { ASSERT_TRUE(t.put(Table::NameIndex, "alias", bytes_of(kA.id))); },
       "state corrupted: name_index for `alias` points to node " + pa + " with node_name `node-a`"},
      {"short usage key",
       [](Txn& t, auto) {
         // The valid row under the correct key stays, so only the 31-byte copy is wrong and the
         // key-length check fires.
         ASSERT_TRUE(t.put(Table::TokenUsage, std::string(31, 'k'), *encode_token_usage_record(read_usage(t))));
       },
       "state corrupted: token_usage key must be 32 bytes, got 31"},
      {"usage under another hash",
       [](Txn& t, auto) {
         // The record still carries the hash of "open" but sits under the hash of "x".
         ASSERT_TRUE(t.put(Table::TokenUsage, bytes_of(hash_join_token("x")),
                           *encode_token_usage_record(read_usage(t))));
       },
       "state corrupted: token_usage key does not match record.token_hash"},
      {"zero uses", [](Txn& t, auto) { edit_usage(t, [](auto& u) { u.use_count = 0; }); },
       "state corrupted: token_usage.use_count must be >= 1"},
      {"use time missing", [](Txn& t, auto) { edit_usage(t, [](auto& u) { u.last_used_unix.reset(); }); },
       "state corrupted: token_usage first_used_unix/last_used_unix missing"},
      {"usage by a removed node",
       [](Txn& t, auto) { edit_usage(t, [](auto& u) { u.used_by_node_ids.push_back(kC.id); }); },
       "state corrupted: token_usage references missing node " + pc},
      {"usage by nobody passes",
       [](Txn& t, auto) { edit_usage(t, [](auto& u) { u.used_by_node_ids.clear(); }); }, ""},
      {"spec under another id",
       [](Txn& t, auto) {
         // An intact copy of jc_one's spec is stored under the key jc_other, which differs from
         // its token_id.
         ASSERT_TRUE(t.put(Table::JoinTokenSpecs, "jc_other",
                           *encode_join_token_spec_record(read_spec(t, "jc_one"))));
       },
       "state corrupted: join_token_specs key `jc_other` does not match record.token_id `jc_one`"},
      {"invalid spec", [](Txn& t, auto) { edit_spec(t, "jc_one", [](auto& s) { s.created_by = " "; }); },
       "join token spec invalid: created_by must be non-empty"},
      {"spec of an unknown schema",
       [](Txn& t, auto) { edit_spec(t, "jc_one", [](auto& s) { s.schema_version = 2; }); },
       "state corrupted: join token `jc_one` has unsupported record schema_version 2"},
      {"two specs, one hash",
       [](Txn& t, auto) {
         // jc_two now carries jc_one's hash, so the message names that hash through h4("one").
         edit_spec(t, "jc_two", [](auto& s) { s.token_hash = hash_join_token("one"); });
       },
       "state corrupted: dynamic join token hash " + h4("one") +
           " is referenced by both `jc_one` and `jc_two`"},
      {"hash index missing",
       [](Txn& t, auto) { ASSERT_TRUE(*t.del(Table::JoinTokenHashIndex, bytes_of(hash_join_token("one")))); },
       "state corrupted: join_token_hash_index missing for dynamic token `jc_one`"},
      {"hash index not UTF-8",
       [](Txn& t, auto) {
         // The byte 0xff cannot occur in UTF-8, so the index value cannot be read as a token_id.
         ASSERT_TRUE(t.put(Table::JoinTokenHashIndex, bytes_of(hash_join_token("one")), "jc_\xff"));
       },
       "state corrupted: join_token_hash_index value is not valid UTF-8 token_id"},
      {"hash index to another spec",
       [](Txn& t, auto) {
         ASSERT_TRUE(t.put(Table::JoinTokenHashIndex, bytes_of(hash_join_token("one")), "jc_two"));
       },
       "state corrupted: join_token_hash_index for " + h4("one") +
           " points to `jc_two`, expected `jc_one`"},
      {"hash index to a missing spec",
       [](Txn& t, auto) {
         // This hash has no spec and "jc_x" names no spec, so the missing-token finding fires.
         ASSERT_TRUE(t.put(Table::JoinTokenHashIndex, bytes_of(hash_join_token("x")), "jc_x"));
       },
       "state corrupted: join_token_hash_index for " + h4("x") + " points to missing token `jc_x`"},
      {"hash index key of another hash",
       [](Txn& t, auto) {
         // jc_one exists, but its stored hash is that of "one", not of the key "x".
         ASSERT_TRUE(t.put(Table::JoinTokenHashIndex, bytes_of(hash_join_token("x")), "jc_one"));
       },
       "state corrupted: join_token_hash_index key " + h4("x") + " does not match spec `jc_one` token_hash " +
           h4("one")},
      {"short hash index key",
       [](Txn& t, auto) { ASSERT_TRUE(t.put(Table::JoinTokenHashIndex, std::string(31, 'k'), "jc_one")); },
       "state corrupted: join_token_hash_index key must be 32 bytes, got 31"},
  };
  // A fresh fixture per case keeps one case's damage out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    // A second node gives the duplicate and wrong-target cases a real other node to point at.
    ASSERT_TRUE(f.join(1, "node-a"));
    ASSERT_TRUE(f.join(2, "node-b"));
    // insert_join_token_spec also writes each hash-index entry, which the "hash index missing"
    // case relies on deleting.
    for (auto id : {"one", "two"}) {
      JoinTokenSpecRecord spec;
      spec.token_id = std::string("jc_") + id;
      spec.token_hash = hash_join_token(id);
      spec.created_by = "admin";
      spec.bind_roles = {"edge"};
      ASSERT_TRUE(f.store().insert_join_token_spec(spec));
    }
    // ip_a is the dotted text substituted for "{ip}", and ip_key is the binary key the damage
    // lambdas use.
    std::string ip_a = format_ipv4(f.node(1).mesh_ip);
    std::string ip_key = encode_u32_be(f.node(1).mesh_ip);
    // The store is closed so the damage goes in through edit_raw, past the store's own write
    // checks.
    f.close();
    edit_raw(f.path(), [&](Txn& txn) { c.damage(txn, ip_key); });
    // This snapshot is taken before the tables are opened below, so that commit must also leave
    // the bytes unchanged for the later comparisons to hold.
    std::string before = read_file(f.path());
    auto db = Database::open(f.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->write([&](Txn& txn) -> std::expected<void, ControlStoreError> {
      if (auto ok = (*db)->open_tables(txn); !ok) return ok;
      return txn.commit();
    }));
    auto r = verify_store_integrity(**db);
    // Closes the database before the file is read and before open_control_store opens the same
    // path.
    db->reset();
    EXPECT_EQ(read_file(f.path()), before);  // the scan writes nothing
    if (c.error.empty()) {
      // Passing cases skip the open check, since only a failing scan has a message to compare.
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    std::string expected = c.error;
    // The search restarts from the beginning after each replacement, and this ends because the
    // dotted address never contains "{ip}".
    for (auto at = expected.find("{ip}"); at != std::string::npos; at = expected.find("{ip}")) {
      expected.replace(at, 4, ip_a);
    }
    // The JSON error appends the parser's own detail after "json (de)serialize failed: ", so a
    // text ending in ": " is matched as a prefix only.
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(expected)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), expected);
    }
    // Opening refuses the same store with the same text and leaves it as it was.
    auto opened = open_control_store(f.request());
    ASSERT_FALSE(opened);
    // The open error may add its own prefix, so only its ending must equal the scan's text.
    EXPECT_TRUE(opened.error().message().ends_with(r.error().message()));
    EXPECT_EQ(read_file(f.path()), before);
  }
}

}  // namespace
}  // namespace trovane::mesh::store
