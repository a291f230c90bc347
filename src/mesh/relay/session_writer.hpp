#pragma once

// The writer task of an admitted relay session: moves the frames the hub queued for the session
// onto its TLS stream, control frames first and one at a time, data frames in batches of up to 16
// frames or 64 KiB with one write each. Include only where relay sessions run.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "mesh/relay/relay_hub.hpp"
#include "mesh/relay/session_stats.hpp"
#include "mesh/relay/tls_transport.hpp"

namespace trovane::mesh::relay {

inline constexpr std::size_t kDataBatchFrames = 16;
inline constexpr std::size_t kDataBatchWireBytes = 65536;

// Ends when a write fails or when the hub has let go of the session and both queues are drained.
// Once it ends (or is aborted) the queues refuse further frames. Statistics are reported at the
// end, also when the task is aborted.
boost::asio::awaitable<RelaySessionEndReason> relay_session_writer(transport::TlsStream& stream,
                                                                   std::shared_ptr<RelayDataQueue> queues, NodeId node,
                                                                   std::shared_ptr<runtime::Clock> clock);

}  // namespace trovane::mesh::relay
