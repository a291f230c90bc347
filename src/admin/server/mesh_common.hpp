#pragma once

// Pieces every mesh route shares: the store on the blocking pool, the request's Unix time, node
// references, and the JSON helpers of the listings and documents.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "admin/server/envelope.hpp"
#include "admin/server/server_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new in the route
// coroutines and warns; the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::admin::server {

namespace detail {
template <class F>
auto on_store_in_pool(std::shared_ptr<F> f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  auto job = [f] { return (*f)(); };
  auto op = runtime::spawn_blocking(std::move(job));
  auto r = co_await std::move(op);
  if (!r) {
    using Error = typename std::invoke_result_t<F>::error_type;
    if constexpr (std::is_same_v<Error, MeshAdminError>) {
      co_return std::unexpected(MeshAdminError::internal(r.error().text));
    } else {
      co_return std::unexpected(mesh::store::ControlStoreError::context("blocking store call failed", r.error().text));
    }
  }
  co_return std::move(*r);
}
}  // namespace detail

// Runs a store call on the blocking pool (durable writes refuse async workers); a call that threw
// becomes the internal error. Not a coroutine itself: g++ 12 destroys a temporary that is passed
// straight into a coroutine parameter twice, so every coroutine here receives named values.
template <class F>
auto on_store(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  auto held = std::make_shared<F>(std::move(f));
  return detail::on_store_in_pool<F>(held);
}

// Whole seconds since the Unix epoch of the state's clock, or the internal error for a clock set
// before the epoch.
std::expected<std::uint64_t, MeshAdminError> current_unix_seconds(const runtime::Clock& clock);

// 64 lowercase hexadecimal digits.
std::string hex_node_id(const NodeId& id);

// A full node id or a unique prefix of its hexadecimal text; blocking (reads every node).
std::expected<NodeId, MeshAdminError> resolve_node_ref(const mesh::store::ControlStore& store,
                                                       std::string_view node_ref);

}  // namespace trovane::admin::server
