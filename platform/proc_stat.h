// The kernel's line about a process, /proc/PID/stat (proc(5)), read the one
// way the project's programs read it: the compressor looks up the line of
// its parents, the runner the start times that tell a live run from one that
// has ended. Where there is no /proc (Windows) every field reads as unknown.
// A header of its own, needing nothing else, so that the compressor program
// and the runner share it without a library between them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace quillfold::procfs {

// Field `number` of /proc/`pid`/stat, counted from 1 as proc(5) counts them
// (4: the parent's process id, 22: the start time in clock ticks since
// boot); empty when there is no such process or field, and for fields 1 and
// 2. The command name (field 2) is in parentheses and may hold anything,
// blanks and parentheses too: the fields after it are counted from its last
// ')', and each of them is a plain word.
inline std::string StatField(const std::string& pid, int number) {
  if (number < 3) return {};
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return {};
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  const std::string_view rest = std::string_view(stat).substr(close + 1);
  std::size_t at = 0;
  for (int field = 3;; ++field) {
    const std::size_t start = rest.find_first_not_of(' ', at);
    if (start == std::string_view::npos) return {};
    const std::size_t end = std::min(rest.find(' ', start), rest.size());
    if (field == number) return std::string(rest.substr(start, end - start));
    at = end;
  }
}

}  // namespace quillfold::procfs
