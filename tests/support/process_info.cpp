/*
 * Reads this process's entries under /proc: one comm file per thread for the thread names, and
 * statm for resident memory.
 */
#include "support/process_info.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace vx::testing {

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  std::error_code ec;
  // A thread that ends during the walk is skipped.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // comm ends in a newline, which getline drops; an unreadable file adds no name.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

std::size_t threads_named(std::string_view name) {
  return thread_names().count(std::string(name));
}

std::uint64_t own_resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  // The second statm field counts resident pages, so 2,500 pages of 4,096 bytes give 10,240,000
  // bytes; the result is 0 when statm cannot be read.
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace vx::testing
