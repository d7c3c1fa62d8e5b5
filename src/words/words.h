// The vocabulary: list entries and tiers, the built-in lists, the user's
// overlay and wordlist.json, and the word set the matcher runs on.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "settings/settings.h"

namespace vx::words {

enum class Tier : std::uint8_t { Mild, Strong, Blasphemy, Slur };

inline constexpr std::array<Tier, 4> kTiers = {Tier::Mild, Tier::Strong, Tier::Blasphemy,
                                               Tier::Slur};

struct Entry {
  std::string phrase;  // lower case, words separated by single spaces
  Tier tier;
  bool infix;  // also matches inside a longer word

  bool operator==(const Entry&) const = default;
};

// A set of strings in byte order that can be searched with a string_view.
using StringSet = std::set<std::string, std::less<>>;

// Tier names and the texts the word-list screen shows.
std::string_view tier_name(Tier tier);   // "mild", "strong", "blasphemy", "slur"
std::string_view tier_label(Tier tier);  // "Mild", "Strong", "Blasphemy", "Slurs"
std::string_view tier_blurb(Tier tier);
// Whether a tier is on when the user never switched it.
bool tier_default_enabled(Tier tier);

// Tier conversions; each throws json::ReadError for anything but the four
// strings (or {"<string>": null} for the JSON forms).
Tier tier_from_name(std::string_view name);
Tier read_tier(std::string_view json_text);
Tier tier_from_value(const json::Value& v);
json::Value write_tier_value(Tier tier);
void write_tier_field(json::Value& object, Tier tier);

// {"phrase", "tier", "infix"}; the reader also takes [phrase, tier, infix] and
// rejects a missing key.
json::Value entry_to_value(const Entry& e);
Entry entry_from_value(const json::Value& v);

// The 82 built-in entries: mild, strong, then blasphemy, each with its
// derived infix flag.
std::vector<Entry> builtin_words();
// The 83 built-in allow strings.
std::span<const std::string_view> builtin_allowed();

// The user's changes over the built-in lists.
struct Overlay {
  std::vector<Entry> added;
  StringSet removed;
  StringSet allowed;
  std::vector<std::pair<Tier, bool>> tiers;  // the first pair for a tier decides

  bool operator==(const Overlay&) const = default;
};

inline constexpr std::string_view kWordListFileName = "wordlist.json";

// Whether a tier is on under an overlay's switches.
bool tier_enabled(const Overlay& overlay, Tier tier);

json::Value overlay_to_value(const Overlay& overlay);
// Object with the four optional keys or an array of at most four values.
// Throws json::ReadError.
Overlay overlay_from_value(const json::Value& v);
Overlay read_overlay_text(std::string_view text);
// The exact text of wordlist.json.
std::string overlay_file_text(const Overlay& overlay);
// Reads wordlist.json from the data folder: an empty overlay when it is missing;
// also an empty overlay when it cannot be read or understood, in which case a
// copy is kept as wordlist.json.damaged.
Overlay load_overlay_file(const std::filesystem::path& data_folder);

// The entries in force, sorted longest phrase first then by bytes, without
// repeated phrases; the overlay they came from; the allow set.
struct WordSet {
  std::vector<Entry> entries;
  Overlay overlay;
  StringSet allowed;
};

WordSet build_word_set(Overlay overlay);

// The word set in force and the censor style, shared by the word-list commands
// and the listening threads behind a reader-writer lock.
class WordListState {
 public:
  explicit WordListState(WordSet words,
                         settings::CensorStyle censor = settings::CensorStyle::Initial)
      : words_(std::move(words)), censor_(censor) {}

  // Runs f(const WordSet&, CensorStyle) under the read lock and returns its result.
  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::invoke(std::forward<F>(f), std::as_const(words_), censor_);
  }

  // A copy of the overlay of the word set in force.
  Overlay snapshot_overlay() const;
  settings::CensorStyle censor() const;

  void set_censor(settings::CensorStyle censor);
  void replace_words(WordSet words);

 private:
  mutable std::shared_mutex mutex_;
  WordSet words_;
  settings::CensorStyle censor_;
};

// Writes the overlay to wordlist.json through a temporary file and a rename
// and, only when that succeeded, puts the word set built from it in force.
// Returns the operating system's error text on failure.
std::optional<std::string> save_word_list_file(WordListState& state,
                                               const std::filesystem::path& data_folder,
                                               Overlay overlay);

}  // namespace vx::words
