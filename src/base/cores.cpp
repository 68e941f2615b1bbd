/*
 * Takes the hardware thread count, or on Linux the size of the affinity mask.
 */
#include "base/cores.h"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

unsigned usableCores() {
    unsigned cores = std::thread::hardware_concurrency();
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
    // hardware_concurrency may return 0 when unknown.
    return cores > 0 ? cores : 1;
}
