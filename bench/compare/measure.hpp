// Timing for the comparison: CPU time of the measuring thread (user and
// system, so file work counts), which a busy shared machine disturbs far less
// than wall time, and wall time alongside it.
#pragma once

#include <time.h>

#include <limits>

namespace compare {

struct Elapsed {
  double cpu_s = 0;
  double wall_s = 0;
};

class Stopwatch {
 public:
  void start() {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0_);
    clock_gettime(CLOCK_MONOTONIC, &wall0_);
  }
  // Adds the time since start() to the total.
  void stop() {
    timespec cpu1{};
    timespec wall1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    clock_gettime(CLOCK_MONOTONIC, &wall1);
    total_.cpu_s += seconds(cpu1) - seconds(cpu0_);
    total_.wall_s += seconds(wall1) - seconds(wall0_);
  }
  [[nodiscard]] Elapsed total() const { return total_; }

 private:
  static double seconds(const timespec &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  timespec cpu0_{};
  timespec wall0_{};
  Elapsed total_;
};

// The best (least CPU time) of several rounds of one measurement.
struct Best {
  double cpu_s = std::numeric_limits<double>::infinity();
  double wall_s = std::numeric_limits<double>::infinity();
  void keep(Elapsed e) {
    if (e.cpu_s < cpu_s) {
      cpu_s = e.cpu_s;
      wall_s = e.wall_s;
    }
  }
};

}  // namespace compare
