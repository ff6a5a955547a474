/*
 * Measures user CPU time by adding the usage of the process to that of its waited-for children.
 */
#include "core/zel_chrono.h"

#include <sys/resource.h>
#include <sys/time.h>

namespace zel::chrono {

namespace {

int64_t
userNanoseconds(const rusage& usage)
{
  // Goes through microseconds: 1 s and 5 us give 1000005 us, then 1000005000 ns.
  return (int64_t(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec) * 1000;
}

}  // namespace

utime_inc_children_clock::time_point
utime_inc_children_clock::now() noexcept
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  int64_t total = userNanoseconds(usage);

  rusage children{};
  if (getrusage(RUSAGE_CHILDREN, &children) == 0)
    total += userNanoseconds(children);

  return time_point(duration(total));
}

}  // namespace zel::chrono
