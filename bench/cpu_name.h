// The CPU the benchmarks name in their tables (they run on Linux).
#pragma once

#include <fstream>
#include <string>

namespace quillfold::bench {

// The model name /proc/cpuinfo gives, or "unknown CPU".
inline std::string CpuName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.starts_with("model name")) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

}  // namespace quillfold::bench
