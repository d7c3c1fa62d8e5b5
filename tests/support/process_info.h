// What this process holds, as the kernel counts it: its threads by name and
// its resident memory. For tests of what is left running or allocated.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace vx::testing {

// The names of this process's threads (/proc/self/task/*/comm).
std::multiset<std::string> thread_names();

// How many of this process's threads carry `name`.
std::size_t threads_named(std::string_view name);

// This process's resident memory in bytes (/proc/self/statm).
std::uint64_t own_resident_bytes();

}  // namespace vx::testing
