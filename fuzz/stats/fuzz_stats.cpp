// The stats.json reader on arbitrary bytes: it either rejects the text or
// yields a store that is written, as the JSON writer would, and read back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "stats/store.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving, so that offsets change with the instant.
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vx::stats::Store store;
  try {
    store = vx::stats::store_from_text(text);
  } catch (const vx::json::ReadError&) {
    return 0;
  }
  const std::string written = vx::stats::store_file_text(store);
  // The text written directly is the JSON writer's text of the same store.
  if (written != vx::json::to_pretty(vx::stats::store_to_value(store))) std::abort();
  const vx::stats::Store again = vx::stats::store_from_text(written);
  if (!(again == store)) std::abort();
  if (vx::stats::store_file_text(again) != written) std::abort();
  return 0;
}
