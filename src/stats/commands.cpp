#include "stats/commands.h"

#include <algorithm>
#include <mutex>

namespace vx::stats {
namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence at the front of `s`; its length in `len`.
// Malformed bytes decode as U+FFFD, which is never white space.
char32_t decode_front(std::string_view s, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = b0 < 0x80           ? 1
                  : (b0 >> 5) == 0x6  ? 2
                  : (b0 >> 4) == 0xE  ? 3
                  : (b0 >> 3) == 0x1E ? 4
                                      : 0;
  if (n == 0 || n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b0 : (b0 & (0x7F >> n));
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  len = n;
  return c;
}

// Decodes the UTF-8 sequence that ends `s`; its length in `len`.
char32_t decode_back(std::string_view s, std::size_t& len) {
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t n = 0;
  const char32_t c = decode_front(s.substr(start), n);
  if (start + n != s.size()) {
    len = 1;
    return 0xFFFD;
  }
  len = n;
  return c;
}

// Saves the change just made under `lock`: the store as it is now is taken
// (a pointer per block) and the lock let go before the text is made and
// written, so that a pump filing meanwhile waits for neither. The save is
// still this command's: its answer is the save's outcome.
CommandError save_change(GuardedStore& store, const std::filesystem::path& data_folder,
                         std::unique_lock<std::mutex>& lock) {
  const std::uint64_t change = ++store.changes;
  const Store copy = store.store;
  lock.unlock();
  if (auto err = save_store_change(store, data_folder, copy, change)) return failure_text(*err);
  return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty() && is_white_space(decode_front(text, len))) text.remove_prefix(len);
  while (!text.empty() && is_white_space(decode_back(text, len))) text.remove_suffix(len);
  return text;
}

CommandError rename_session(GuardedStore& store, const std::filesystem::path& data_folder,
                            std::string_view id, std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return "Give it some kind of name.";
  std::unique_lock lock(store.mutex);
  const bool found =
      store.store.sessions.change_first([&](const Session& s) { return s.id == id; },
                                        [&](Session& s) { s.name = std::string(trimmed); });
  if (!found) return "That session is gone.";
  return save_change(store, data_folder, lock);
}

CommandError delete_session(GuardedStore& store, const std::filesystem::path& data_folder,
                            std::string_view id) {
  std::unique_lock lock(store.mutex);
  store.store.sessions.erase_if([&](const Session& s) { return s.id == id; });
  return save_change(store, data_folder, lock);
}

CommandError clear_all_stats(GuardedStore& store, const std::filesystem::path& data_folder) {
  std::unique_lock lock(store.mutex);
  store.store.sessions.clear();
  return save_change(store, data_folder, lock);
}

}  // namespace vx::stats
