#pragma once

// The CPUs a benchmark may use, and pinning the calling thread to some of them, so that a server
// and its baseline run on the same dedicated core while their load runs on others.

#include <sched.h>

#include <string>
#include <vector>

namespace trovane::bench {

inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

// Pins the calling thread (threads it starts afterwards inherit the set).
inline void pin_thread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// "3,5,7", as taskset -c reads it.
inline std::string cpu_list(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

}  // namespace trovane::bench
