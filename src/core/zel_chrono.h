#pragma once

#include <chrono>
#include <cstdint>

namespace zel::chrono {

// User CPU time of the process and of its terminated, waited-for children.
struct utime_inc_children_clock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<utime_inc_children_clock>;
  static constexpr bool is_steady = false;

  static time_point now() noexcept;
};

// Accumulates the time of a clock over chosen stretches.
template <typename Clock>
class Stopwatch {
public:
  using duration = typename Clock::duration;

  void start() { startTime = Clock::now().time_since_epoch(); }
  void stop() { totalTime += Clock::now().time_since_epoch() - startTime; }
  duration count() const { return totalTime; }
  void reset() { startTime = totalTime = duration::zero(); }

private:
  duration startTime{};
  duration totalTime{};
};

}  // namespace zel::chrono
