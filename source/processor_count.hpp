// How many processors this process can keep busy.
#pragma once

namespace obj2qvr {

// The processors of the process's affinity mask (so `taskset` and container
// CPU sets count), and no more than a CPU quota of its control group allows
// where one is set (rounded up). At least 1.
unsigned usableProcessorCount();

}  // namespace obj2qvr
