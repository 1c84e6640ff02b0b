// How many processors this process can keep busy. (Without the public header:
// the POSIX platform, which includes this, must compile with nothing but
// POSIX's own declarations, _XOPEN_SOURCE=700, and so without the parts of
// the C++ library that lean on the GNU ones.)
#pragma once

#include <string>

namespace obj2qvr {

// usableProcessorCount() (in the public header) counts the processors of the
// process's affinity mask (so `taskset` and container CPU sets count), and no
// more than a CPU quota of its control group allows where one is set (rounded
// up), reading the control groups of /proc/self/cgroup under /sys/fs/cgroup.

// The same, with the control groups as quotaProcessorCount reads them.
unsigned usableProcessorCount(const std::string& cgroup_list, const std::string& cgroup_root);

// The tightest CPU quota, in processors (rounded up), of the control groups
// that `cgroup_list` names in the form of /proc/self/cgroup, with their
// hierarchies mounted under `cgroup_root` (/sys/fs/cgroup on a running
// system: the unified one there, the first version's cpu controller in its
// "cpu" or "cpu,cpuacct" folder); 0 where no quota is set. These two take the
// files as parameters for the tests, which point them at folders of their own.
unsigned quotaProcessorCount(const std::string& cgroup_list, const std::string& cgroup_root);

}  // namespace obj2qvr
