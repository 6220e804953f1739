#pragma once
// How many processors the calling thread may run on: the size of its
// affinity mask, which `taskset`, a container's cpuset or the launcher's
// own start may have narrowed, rather than the machine's count. A pool sized
// by it runs no more threads at once than can run.
// Guarantees: at least 1; the machine's count when the mask cannot be read.
namespace zb::common {

unsigned usable_cpus() noexcept;

}  // namespace zb::common
