/*
 * Bridges a store write to an awaiting coroutine: the caller's function runs on the store's write
 * path, and its result comes back on the coroutine's executor. The initiation gathers the
 * function, a result slot, the completion handler and a work guard into one State. It then submits
 * a Job whose run and fail fill that slot and whose finish posts the handler.
 */
#pragma once

// Database::async_write's body: Asio's initiation, work guard and post, kept out of database.hpp,
// which every user of the store includes, for the few files that await a write.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "mesh/store/database.hpp"

namespace trovane::mesh::store {

template <class F>
auto Database::async_write(F f) -> boost::asio::awaitable<decltype(f(std::declval<Txn&>()))> {
  namespace asio = boost::asio;
  using Result = decltype(f(std::declval<Txn&>()));
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [this](auto handler, F fn) {
        // Holds outstanding work on the handler's executor until the result has been posted to it.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        using Handler = decltype(handler);
        using Work = decltype(work);
        struct State {
          F fn;
          std::optional<Result> result;
          Handler handler;
          Work work;
        };
        auto state = std::make_unique<State>(State{std::move(fn), std::nullopt, std::move(handler), std::move(work)});
        State* s = state.get();
        auto job = std::make_unique<Job>();
        job->run = [s](Txn& txn) {
          s->result.emplace(s->fn(txn));
          return s->result->has_value();
        };
        job->fail = [s](ControlStoreError e) { s->result.emplace(std::unexpected(std::move(e))); };
        // finish owns State while run and fail reach it through the raw pointer s, and the posted
        // call reads *result, so run or fail must have filled the slot before finish runs.
        job->finish = [state = std::move(state)]() mutable {
          auto ex = state->work.get_executor();
          asio::post(ex, [st = std::move(state)]() mutable {
            st->work.reset();
            std::move(st->handler)(std::move(*st->result));
          });
        };
        submit_async(std::move(job));
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace trovane::mesh::store
