#pragma once

// The peer entries of the stored nodes, kept between peer-map builds. A burst of joins rebuilds the
// peer map again and again while almost every stored node stays as it was: a read takes again only
// the records the store wrote since the last read (all of them when the store no longer knows), and
// a record whose bytes are those kept is neither decoded, nor checked, nor written as JSON again.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh/store/control_store.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::control {

// One stored node as peer maps show it, made from the record's bytes as stored.
struct StoredPeer {
  std::string stored;                    // the record's bytes
  std::optional<wire::PeerEntry> entry;  // none: the node is not active
  std::uint64_t stored_last_seen = 0;    // the record's own last-seen time (the entry's is 0)
  std::string json_head;                 // the entry's JSON up to its last-seen time
};
using StoredPeerPtr = std::shared_ptr<const StoredPeer>;

// The bytes of the record's peer entry up to its last-seen time, as peer maps write it; none when
// no peer map lists the node (not active, or an entry that cannot be built from what is stored).
std::optional<std::size_t> peer_entry_head_bytes(store::NodeRecord record);

// Safe to share between threads: one lock, taken for a whole read and never together with another.
class PeerEntryCache {
 public:
  // Every active stored node whose entry can be built, in key order: kept while its record's bytes
  // are the ones kept, otherwise decoded and kept. A record whose WireGuard key or route does not
  // parse is logged, on every read, and left out; a store failure, or a record that does not
  // decode at all, fails the read and changes nothing kept. After a read the cache keeps exactly
  // the records stored, so removed nodes leave it.
  std::expected<std::vector<StoredPeerPtr>, store::ControlStoreError> read(const store::ControlStore& store);

  // Records kept, active or not.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<wire::NodeId, StoredPeerPtr>> kept_;  // in key order
  store::NodeRecordsMark read_;                               // what the last read saw
  // Keys of the records of the last read whose entry could not be built: read (and logged) again
  // on every read, changed or not.
  std::vector<std::string> unbuilt_;
};

}  // namespace trovane::mesh::control
