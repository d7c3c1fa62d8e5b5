// The word-list commands and the view they answer with. Each command copies the
// overlay in force, changes the copy and saves it, which puts the rebuilt word
// set in force; nothing changes when the save fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"
#include "words/words.h"

namespace vx::words {

struct WordView {
  std::string phrase;
  std::string censored;
  bool enabled;
  bool custom;  // added by the user
};

struct TierView {
  Tier tier;
  bool enabled;
  std::vector<WordView> words;  // built-in and added, by phrase bytes
};

struct WordListView {
  std::vector<TierView> tiers;           // mild, strong, blasphemy, slur
  std::vector<std::string> allowed;      // built-in and the user's, byte order
  std::vector<std::string> userAllowed;  // the user's only
};

// {"tiers": [{"tier", "label", "blurb", "enabled", "words": [{"phrase",
// "censored", "enabled", "custom"}]}], "allowed", "userAllowed"}.
json::Value word_list_view_value(const WordListView& view);

// The view of the word set in force, masked in the state's censor style.
WordListView build_word_list_view(const WordListState& state);

// A phrase the user typed, cleaned for the lists: trimmed, lower-cased, only
// a-z and single spaces kept. Too short or too long gives the message.
struct PhraseError {
  std::string message;
};
std::variant<std::string, PhraseError> clean_phrase(std::string_view raw);

// The updated view, or the one message the user is shown.
using WordListAnswer = std::variant<WordListView, std::string>;

WordListView word_list(const WordListState& state);
WordListAnswer add_word(WordListState& state, const std::filesystem::path& data_folder,
                        std::string_view phrase, Tier tier);
WordListAnswer set_word_enabled(WordListState& state, const std::filesystem::path& data_folder,
                                const std::string& phrase, bool enabled);
WordListAnswer set_tier_enabled(WordListState& state, const std::filesystem::path& data_folder,
                                Tier tier, bool enabled);
WordListAnswer allow_word(WordListState& state, const std::filesystem::path& data_folder,
                          std::string_view phrase);
WordListAnswer unallow_word(WordListState& state, const std::filesystem::path& data_folder,
                            const std::string& phrase);

// The word-list half of dismissing a slip: allows the phrase exactly as given
// and saves. Returns the save's message on failure.
std::optional<std::string> allow_dismissed_phrase(WordListState& state,
                                                  const std::filesystem::path& data_folder,
                                                  const std::string& phrase);

}  // namespace vx::words
