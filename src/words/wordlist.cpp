/*
 * Holds the word-list commands and the view they answer with. Every editing command copies the
 * overlay in force, changes the copy and passes it to save_and_view. save_and_view writes the file
 * and swaps in the rebuilt word set before it builds the view, so a failed save leaves the
 * in-memory list and the file as they were. clean_phrase normalizes what the user typed, using
 * ICU's White_Space property and lower-case mapping, before add_word or allow_word stores it.
 * build_word_list_view reads the set and censor style through the state's read callback, and
 * word_list_view_value turns the result into JSON.
 */
#include "words/wordlist.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "matcher/censor.h"
#include "matcher/utf8.h"

namespace vx::words {
namespace {

// Both bounds are in bytes, but clean_phrase keeps only a-z and spaces, so bytes and characters
// are the same count.
constexpr std::size_t kMinPhraseBytes = 2;
constexpr std::size_t kMaxPhraseBytes = 40;
// Shorter one-word entries match only whole words and their stems.
constexpr std::size_t kMinInfixBytes = 4;

// Uses ICU's White_Space property, so trimming also strips non-ASCII spaces such as U+00A0, not
// just ASCII blanks.
bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::u32string trim_white_space(std::u32string s) {
  auto begin = std::find_if_not(s.begin(), s.end(), is_white_space);
  // The backward scan stops at begin's reverse position, so an all-white-space input gives begin
  // == end and an empty string instead of a crossed range.
  auto end = std::find_if_not(s.rbegin(), std::make_reverse_iterator(begin), is_white_space).base();
  return std::u32string(begin, end);
}

// The full Unicode lower-case mapping of the whole string.
std::u32string to_lower(const std::u32string& s) {
  // u_strToLower works on UTF-16, so code points above 0xFFFF are split into surrogate pairs;
  // U+1F600 gives v = 0xF600, high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
  std::u16string src;
  for (char32_t c : s) {
    if (c > 0xFFFF) {
      const char32_t v = c - 0x10000;
      src.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      src.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      src.push_back(static_cast<char16_t>(c));
    }
  }
  // Lower-casing can lengthen text (U+0130 becomes two code units), hence three units per input
  // unit plus 4; a result that still does not fit sets a failure status.
  std::u16string dest(src.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale string asks for root-locale rules, so the result does not depend on the
  // machine's locale.
  const int32_t n = u_strToLower(dest.data(), static_cast<int32_t>(dest.size()), src.data(),
                                 static_cast<int32_t>(src.size()), "", &status);
  // On any ICU failure the input comes back unchanged, not lower-cased.
  if (U_FAILURE(status) || n < 0) return s;
  dest.resize(static_cast<std::size_t>(n));
  std::u32string out;
  // Rejoins surrogate pairs into code points; a lone surrogate is passed through as its own code
  // point.
  for (std::size_t i = 0; i < dest.size(); ++i) {
    const char16_t c = dest[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < dest.size() && dest[i + 1] >= 0xDC00 &&
        dest[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                    (static_cast<char32_t>(dest[i + 1]) - 0xDC00));
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Builds the whole built-in list and scans it linearly on each call.
bool is_builtin(std::string_view phrase) {
  const auto all = builtin_words();
  return std::any_of(all.begin(), all.end(), [&](const Entry& e) { return e.phrase == phrase; });
}

// A failed save returns its message and builds no view; the state keeps the set that was in force.
WordListAnswer save_and_view(WordListState& state, const std::filesystem::path& data_folder,
                             Overlay overlay) {
  if (auto err = save_word_list_file(state, data_folder, std::move(overlay))) return *err;
  return build_word_list_view(state);
}

}  // namespace

// Each tier object carries its name through write_tier_field plus its label and blurb; each word
// has its phrase, masked form and two flags.
json::Value word_list_view_value(const WordListView& view) {
  json::Value tiers = json::Value::array();
  for (const auto& t : view.tiers) {
    json::Value words = json::Value::array();
    for (const auto& w : t.words) {
      json::Value o = json::Value::object();
      o["phrase"] = w.phrase;
      o["censored"] = w.censored;
      o["enabled"] = w.enabled;
      o["custom"] = w.custom;
      words.push_back(std::move(o));
    }
    json::Value o = json::Value::object();
    write_tier_field(o, t.tier);
    o["label"] = std::string(tier_label(t.tier));
    o["blurb"] = std::string(tier_blurb(t.tier));
    o["enabled"] = t.enabled;
    o["words"] = std::move(words);
    tiers.push_back(std::move(o));
  }
  json::Value out = json::Value::object();
  out["tiers"] = std::move(tiers);
  out["allowed"] = view.allowed;
  out["userAllowed"] = view.userAllowed;
  return out;
}

// For each tier in kTiers, built-ins are pushed before added entries. A built-in is enabled unless
// the overlay removed it; an added entry is always enabled and marked custom. The stable sort by
// phrase bytes keeps a built-in ahead of an added entry with the same phrase. Words in a disabled
// tier are still listed, with their own flags.
WordListView build_word_list_view(const WordListState& state) {
  const auto builtins = builtin_words();
  return state.read([&](const WordSet& set, settings::CensorStyle style) {
    const Overlay& overlay = set.overlay;
    WordListView view;
    for (Tier tier : kTiers) {
      TierView t{tier, tier_enabled(overlay, tier), {}};
      for (const auto& e : builtins) {
        if (e.tier != tier) continue;
        t.words.push_back({e.phrase, matcher::censor_phrase(e.phrase, style),
                           !overlay.removed.contains(e.phrase), false});
      }
      for (const auto& e : overlay.added) {
        if (e.tier != tier) continue;
        t.words.push_back({e.phrase, matcher::censor_phrase(e.phrase, style), true, true});
      }
      std::stable_sort(t.words.begin(), t.words.end(),
                       [](const WordView& a, const WordView& b) { return a.phrase < b.phrase; });
      view.tiers.push_back(std::move(t));
    }
    // allowed includes the built-in allowances merged in build_word_set; userAllowed comes from
    // the overlay alone, so the two can differ.
    view.allowed.assign(set.allowed.begin(), set.allowed.end());
    view.userAllowed.assign(overlay.allowed.begin(), overlay.allowed.end());
    return view;
  });
}

// Example: "  Sod   OFF! " trims to "Sod   OFF!", lowers to "sod   off!", keeps "sod   off" and
// collapses to "sod off"; "don't" becomes "dont".
std::variant<std::string, PhraseError> clean_phrase(std::string_view raw) {
  const std::u32string lowered = to_lower(trim_white_space(matcher::utf8::to_u32(raw)));
  // Only a-z and spaces: the matcher drops apostrophes from what it hears, so
  // a phrase that kept one could never match.
  std::string kept;
  for (char32_t c : lowered) {
    if ((c >= U'a' && c <= U'z') || c == U' ') kept.push_back(static_cast<char>(c));
  }
  // Copies each run of letters, putting one space between runs, so leading, trailing and repeated
  // spaces all vanish.
  std::string phrase;
  std::size_t i = 0;
  while (i < kept.size()) {
    if (kept[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(kept.find(' ', i), kept.size());
    if (!phrase.empty()) phrase.push_back(' ');
    phrase.append(kept, i, end - i);
    i = end;
  }
  // Length is checked only after cleaning, so input such as "!!" or a lone "a" gets the too-short
  // message.
  if (phrase.size() < kMinPhraseBytes) {
    return PhraseError{"That's too short to match anything useful."};
  }
  if (phrase.size() > kMaxPhraseBytes) {
    return PhraseError{"That's longer than anything you'd say by accident."};
  }
  return phrase;
}

WordListView word_list(const WordListState& state) {
  return build_word_list_view(state);
}

// Only user-added duplicates are rejected. Adding a phrase clears any removed mark and any
// allowance for it, so it matches again. For a built-in phrase the tier argument is unused.
WordListAnswer add_word(WordListState& state, const std::filesystem::path& data_folder,
                        std::string_view raw, Tier tier) {
  auto cleaned = clean_phrase(raw);
  if (auto* err = std::get_if<PhraseError>(&cleaned)) return err->message;
  std::string phrase = std::get<std::string>(std::move(cleaned));

  Overlay overlay = state.snapshot_overlay();
  if (std::any_of(overlay.added.begin(), overlay.added.end(),
                  [&](const Entry& e) { return e.phrase == phrase; })) {
    return std::string("That one's already on the list.");
  }
  overlay.removed.erase(phrase);
  overlay.allowed.erase(phrase);
  // A built-in phrase comes back in its own tier; nothing is added for it.
  if (!is_builtin(phrase)) {
    // Only single words of at least 4 bytes match inside other words: "jerk" does, "oaf" and "jerk
    // off" do not.
    const bool infix = phrase.find(' ') == std::string::npos && phrase.size() >= kMinInfixBytes;
    overlay.added.push_back(Entry{std::move(phrase), tier, infix});
  }
  return save_and_view(state, data_folder, std::move(overlay));
}

// Enabling only clears a removed mark and cannot bring back a deleted user word. Disabling a
// phrase that is not in added records it as removed, whether or not it is a built-in.
WordListAnswer set_word_enabled(WordListState& state, const std::filesystem::path& data_folder,
                                const std::string& phrase, bool enabled) {
  Overlay overlay = state.snapshot_overlay();
  if (enabled) {
    overlay.removed.erase(phrase);
  } else {
    // Switching off a user word deletes it; a built-in word is recorded as removed.
    const auto erased =
        std::erase_if(overlay.added, [&](const Entry& e) { return e.phrase == phrase; });
    if (erased == 0) overlay.removed.insert(phrase);
  }
  return save_and_view(state, data_folder, std::move(overlay));
}

WordListAnswer set_tier_enabled(WordListState& state, const std::filesystem::path& data_folder,
                                Tier tier, bool enabled) {
  // Dropping any earlier pair for the tier before appending leaves exactly one pair for it, which
  // tier_enabled reads.
  Overlay overlay = state.snapshot_overlay();
  std::erase_if(overlay.tiers, [&](const auto& pair) { return pair.first == tier; });
  overlay.tiers.emplace_back(tier, enabled);
  return save_and_view(state, data_folder, std::move(overlay));
}

// The phrase is cleaned like an added word; allowing one already allowed leaves the set unchanged.
WordListAnswer allow_word(WordListState& state, const std::filesystem::path& data_folder,
                          std::string_view raw) {
  auto cleaned = clean_phrase(raw);
  if (auto* err = std::get_if<PhraseError>(&cleaned)) return err->message;
  Overlay overlay = state.snapshot_overlay();
  overlay.allowed.insert(std::get<std::string>(std::move(cleaned)));
  return save_and_view(state, data_folder, std::move(overlay));
}

// The phrase is used as given, not cleaned. Only the user's allowance goes; built-in allowed words
// stay allowed because build_word_set merges kAllowed back in.
WordListAnswer unallow_word(WordListState& state, const std::filesystem::path& data_folder,
                            const std::string& phrase) {
  Overlay overlay = state.snapshot_overlay();
  overlay.allowed.erase(phrase);
  return save_and_view(state, data_folder, std::move(overlay));
}

// The phrase is not cleaned here. Returns nullopt on success and builds no view.
std::optional<std::string> allow_dismissed_phrase(WordListState& state,
                                                  const std::filesystem::path& data_folder,
                                                  const std::string& phrase) {
  Overlay overlay = state.snapshot_overlay();
  overlay.allowed.insert(phrase);
  return save_word_list_file(state, data_folder, std::move(overlay));
}

}  // namespace vx::words
