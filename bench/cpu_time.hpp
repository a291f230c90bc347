#pragma once

// CPU time as benchmarks weigh a server against its baseline: the calling thread's, and a whole
// process's (another program run beside ours).

#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace trovane::bench {

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU time of another running thread of this process, read from outside it, so that a figure
// taken this way needs nothing from the measured thread (no task posted to it, no code of its own).
inline double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock{};
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The fields of /proc/<pid>/stat, field N of proc(5) at index N - 1 (the command name, which may
// hold spaces and parentheses, read whole); none once the process is gone.
inline std::vector<std::string> proc_stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > line.size()) return {};
  std::vector<std::string> fields{line.substr(0, line.find(' ')), line.substr(0, name_end + 1)};
  std::istringstream rest(line.substr(name_end + 2));
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

// User and system time of process `pid`, to the nanosecond from its CPU clock while it runs; from
// /proc's clock ticks (10 ms) once it has ended and not yet been reaped, and 0 once it is gone. A
// burst of 100 joins takes well under 0.1 s of a server's CPU: counted in ticks, it read as 0.1 s
// or 0.2 s.
inline double process_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  const std::vector<std::string> fields = proc_stat_fields(pid);
  if (fields.size() < 15) return 0;  // the process is gone
  const double ticks = std::stod(fields[13]) + std::stod(fields[14]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The minor page faults process `pid` took so far (field 10 of /proc/<pid>/stat), all its threads'
// together; 0 once it is gone. On a virtual machine a first touch of a page is among the dearest
// things a server does, so a join's figures say how many it took.
inline double process_minor_faults(pid_t pid) {
  const std::vector<std::string> fields = proc_stat_fields(pid);
  return fields.size() < 10 ? 0 : std::stod(fields[9]);
}

}  // namespace trovane::bench
