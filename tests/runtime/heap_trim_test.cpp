/*
 * Feeds HeapTrimPolicy a series of live-heap sizes with their times and checks, sample by sample,
 * whether on_sample asks for a trim. Each case starts a fresh policy, so nothing carries over
 * between cases.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/heap_trim.hpp"

namespace trovane::runtime {
namespace {

// One MiB, 1,048,576 bytes; sample sizes are given in MiB and scaled by it.
constexpr std::uint64_t kMiB = 1u << 20;

struct Sample {
  std::uint64_t live_mib;
  int at_seconds;
  bool trims;
};

struct TrimCase {
  std::string name;
  std::vector<Sample> samples;
};

// The last case fixes the gap: after the trim at 2 s, 90 MiB below a high of 120 is refused at 6 s
// and at 11 s and granted at 12 s, ten seconds after that trim. In the case before it, the high
// after the trim at 2 s becomes 65, so 57 trims.
TEST(HeapTrimPolicy, TrimsOnceTheHeapFellFarEnoughBelowItsHigh) {
  const std::vector<TrimCase> cases = {
      {"steady heap never trims", {{40, 0, false}, {40, 2, false}, {41, 4, false}, {40, 6, false}}},
      {"growth alone never trims", {{10, 0, false}, {30, 2, false}, {90, 4, false}}},
      {"a drop just short of the threshold keeps", {{50, 0, false}, {43, 2, false}}},
      {"a drop of the threshold trims once", {{50, 0, false}, {42, 2, true}, {42, 4, false}, {41, 6, false}}},
      {"the high is measured from the last trim on",
       {{100, 0, false}, {60, 2, true}, {65, 20, false}, {58, 22, false}, {57, 24, true}}},
      {"trims wait out the minimum gap, then catch up",
       {{100, 0, false}, {80, 2, true}, {120, 4, false}, {90, 6, false}, {90, 11, false}, {90, 12, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeapTrimPolicy policy;
    // Sample times are offsets in seconds from one hour past the steady clock's zero point.
    const auto origin = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const Sample& s : c.samples) {
      SCOPED_TRACE(s.at_seconds);
      EXPECT_EQ(policy.on_sample(s.live_mib * kMiB, origin + std::chrono::seconds(s.at_seconds)), s.trims);
    }
  }
}

}  // namespace
}  // namespace trovane::runtime
