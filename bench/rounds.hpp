#pragma once

// How a benchmark weighs what it measures against its baseline, so that the comparison holds from
// one run to the next on a machine whose load comes and goes: both on the same dedicated CPU (their
// load on the others), taking turns round by round with the order swapped every round so that
// neither always runs first, at least kMinRounds rounds, the ratio of each round given as the median
// and range of the rounds, and the load average printed before and after the run so that a figure
// from a busy machine can be told apart. bench/rounds.sh is the same for the shell benchmarks.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cpus.hpp"

namespace trovane::bench {

// Fewer rounds let one disturbed round move the median.
inline constexpr int kMinRounds = 10;

// The rounds asked for ("rounds=N" on a command line), never fewer than kMinRounds and bounded so
// that a run ends in its time.
inline int rounds_asked(std::string_view arg, int fallback = kMinRounds) {
  int asked = fallback;
  if (arg.starts_with("rounds=")) asked = std::atoi(std::string(arg.substr(7)).c_str());
  return std::clamp(asked, kMinRounds, 100);
}

// The median and range of one figure over the rounds.
struct Spread {
  double median = 0, low = 0, high = 0;
  std::size_t rounds = 0;
};

// Rounds without a figure (0 or less: a run that moved nothing, a baseline that never started)
// are left out.
inline Spread spread(std::vector<double> values) {
  std::erase_if(values, [](double v) { return !(v > 0); });
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back(), n};
}

// "1.23x (1.01-1.40, 10 rounds)".
inline std::string show(const Spread& s, const char* unit, const char* format = "%.2f") {
  if (s.rounds == 0) return "no figure (no round gave one)";
  char number[3][64];
  std::snprintf(number[0], sizeof number[0], format, s.median);
  std::snprintf(number[1], sizeof number[1], format, s.low);
  std::snprintf(number[2], sizeof number[2], format, s.high);
  return std::string(number[0]) + unit + " (" + number[1] + "-" + number[2] + ", " + std::to_string(s.rounds) +
         " rounds)";
}

// a[i] / b[i] for each round in which both gave a figure.
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] > 0 && b[i] > 0) out.push_back(a[i] / b[i]);
  }
  return out;
}

// Runs each of `runs` once per round, in the given order in even rounds and in reverse in odd ones;
// figures[r][i] is what run r gave in round i (0 for no figure).
inline std::vector<std::vector<double>> alternate(int rounds, const std::vector<std::function<double()>>& runs) {
  std::vector<std::vector<double>> figures(runs.size(), std::vector<double>(static_cast<std::size_t>(rounds), 0.0));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const std::size_t r = round % 2 == 0 ? k : runs.size() - 1 - k;
      figures[r][static_cast<std::size_t>(round)] = runs[r]();
    }
  }
  return figures;
}

// The 1-, 5- and 15-minute load averages.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// `when` is "before" or "after".
inline void print_load_average(const char* when) {
  std::printf("load average (/proc/loadavg) %s: %s\n", when, load_average().c_str());
  std::fflush(stdout);
}

// Where a comparison runs: what is measured and its baseline on `measured` (dedicated to them),
// the load that drives them on `load`.
struct Placement {
  std::vector<int> measured;
  std::vector<int> load;
};

// `measured_count` CPUs for what is measured (from `wanted` on when that CPU is allowed, else the
// last ones allowed) and up to `load_count` of the others for the load (all others with 0). A
// machine with fewer CPUs than that still runs: the layout shrinks, with a printed note, and with a
// single CPU the load shares it.
inline Placement place(std::size_t measured_count, std::size_t load_count = 0, int wanted = -1) {
  const std::vector<int> cpus = allowed_cpus();
  const std::size_t load_wanted = std::max<std::size_t>(load_count, 1);
  if (cpus.size() < measured_count + load_wanted) {
    std::printf("note: %zu CPU%s allowed, fewer than the %zu measured + %zu load this layout wants; it runs on fewer\n",
                cpus.size(), cpus.size() == 1 ? "" : "s", measured_count, load_wanted);
  }
  Placement p;
  if (cpus.size() < 2) {
    p.measured = cpus;
    p.load = cpus;
    return p;
  }
  const std::size_t measured = std::min(measured_count, cpus.size() - 1);
  auto first = cpus.end() - static_cast<long>(measured);
  if (const auto at = std::find(cpus.begin(), cpus.end(), wanted);
      at != cpus.end() && cpus.end() - at >= static_cast<long>(measured)) {
    first = at;
  }
  p.measured.assign(first, first + static_cast<long>(measured));
  for (int c : cpus) {
    if (std::find(p.measured.begin(), p.measured.end(), c) == p.measured.end()) p.load.push_back(c);
  }
  // The load nearest the measured CPUs stays; the rest of the machine is left to others.
  if (load_count > 0 && p.load.size() > load_count) p.load.erase(p.load.begin(), p.load.end() - static_cast<long>(load_count));
  return p;
}

// "CPU 7, load on CPU 0,1,2".
inline std::string describe(const Placement& p) {
  return "CPU " + cpu_list(p.measured) + ", load on CPU " + cpu_list(p.load);
}

}  // namespace trovane::bench
