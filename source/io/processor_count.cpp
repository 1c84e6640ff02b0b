#include "processor_count.hpp"

#include "platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace obj2qvr {

namespace {

// The first line of a small file, or nothing.
std::string firstLineOf(const std::string& path) {
  std::string line;
  if (std::FILE* file = std::fopen(path.c_str(), "re")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, file) != nullptr) {
      line = buffer;
    }
    std::fclose(file);
  }
  return line;
}

// Processors that a quota of `quota` per `period` microseconds allows, or 0
// for no quota.
unsigned processorsOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) {
    return 0;
  }
  return static_cast<unsigned>((quota + period - 1) / period);
}

// The tightest CPU quota of the control group at `path` (below the hierarchy's
// mount point `root`) and its ancestors, or 0 for none. `version2` selects the
// unified hierarchy's cpu.max over the first version's cfs files.
unsigned quotaOfGroup(const std::string& root, std::string path, bool version2) {
  unsigned tightest = 0;
  for (;;) {
    const std::string dir = root + path;
    unsigned allowed = 0;
    if (version2) {
      // "max 100000" or "QUOTA PERIOD"
      std::string line = firstLineOf(dir + "/cpu.max");
      if (!line.empty() && line.compare(0, 3, "max") != 0) {
        char* rest = nullptr;
        long long quota = std::strtoll(line.c_str(), &rest, 10);
        allowed = processorsOfQuota(quota, std::strtoll(rest, nullptr, 10));
      }
    } else {
      allowed = processorsOfQuota(std::atoll(firstLineOf(dir + "/cpu.cfs_quota_us").c_str()),
                                  std::atoll(firstLineOf(dir + "/cpu.cfs_period_us").c_str()));
    }
    if (allowed != 0 && (tightest == 0 || allowed < tightest)) {
      tightest = allowed;
    }
    if (path.empty() || path == "/") {
      return tightest;
    }
    const std::size_t parent = path.find_last_of('/');
    if (parent == std::string::npos) {
      return tightest;
    }
    path.erase(parent);
  }
}

}  // namespace

unsigned quotaProcessorCount(const std::string& cgroup_list, const std::string& cgroup_root) {
  std::FILE* file = std::fopen(cgroup_list.c_str(), "re");
  if (file == nullptr) {
    return 0;
  }
  unsigned tightest = 0;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    // "ID:CONTROLLERS:PATH"
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    unsigned allowed = 0;
    if (controllers.empty()) {
      allowed = quotaOfGroup(cgroup_root, path, true);
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      allowed = quotaOfGroup(cgroup_root + "/cpu", path, false);
      if (allowed == 0) {
        allowed = quotaOfGroup(cgroup_root + "/cpu,cpuacct", path, false);
      }
    }
    if (allowed != 0 && (tightest == 0 || allowed < tightest)) {
      tightest = allowed;
    }
  }
  std::fclose(file);
  return tightest;
}

unsigned usableProcessorCount(const std::string& cgroup_list, const std::string& cgroup_root) {
  unsigned count = platform::affinityProcessorCount();
  if (count == 1) {
    return 1;  // no quota can allow more (and the files need not be read)
  }
  unsigned quota = quotaProcessorCount(cgroup_list, cgroup_root);
  return quota != 0 && quota < count ? quota : count;
}

}  // namespace obj2qvr
