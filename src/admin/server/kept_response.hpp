#pragma once

// An answer kept with the sources it was written from, for a route that writes the same bytes
// until one of its sources changes. A request still gathers its sources and compares them, so a
// change shows in the very next answer.

#include <memory>
#include <mutex>
#include <optional>

#include "admin/server/envelope.hpp"

namespace trovane::admin::server {

// `Sources` says with `same_as` whether an answer written from one set would be written from the
// other.
template <class Sources>
class KeptResponse {
 public:
  // The kept answer, if it was written from `sources`.
  std::optional<AdminResponse> find(const Sources& sources) const {
    std::shared_ptr<const Written> last;
    {
      std::lock_guard lock(mutex_);
      last = last_;
    }
    if (!last || !last->sources.same_as(sources)) return std::nullopt;
    return last->response;
  }

  // Keeps `response` as the answer for `sources`. Two requests that wrote at once each answer
  // their own; the later one is kept.
  void keep(Sources sources, AdminResponse response) {
    auto written = std::make_shared<const Written>(Written{std::move(sources), std::move(response)});
    std::lock_guard lock(mutex_);
    last_ = std::move(written);
  }

 private:
  struct Written {
    Sources sources;
    AdminResponse response;
  };
  mutable std::mutex mutex_;
  std::shared_ptr<const Written> last_;
};

}  // namespace trovane::admin::server
