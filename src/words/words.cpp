/*
 * Holds the built-in word lists, the JSON form of the user's overlay and the building of the
 * WordSet used for matching. build_word_set keeps the built-ins of enabled tiers that are not
 * removed, adds the user's entries in enabled tiers, orders them longest first and drops duplicate
 * phrases. It also merges built-in and user allowances. WordListState guards the set and the
 * censor style with one mutex: readers take a shared lock and replacing takes an exclusive one.
 * save_word_list_file writes the overlay file first and only then swaps in the rebuilt set, so a
 * failed write leaves the state untouched.
 */
#include "words/words.h"

#include <algorithm>

#include "json/datafile.h"

namespace vx::words {
namespace {

// Indexed by Tier's numeric value, and tier_from_value casts read_enum's index back to Tier, so
// these arrays must follow the enum's order.
constexpr std::array<std::string_view, 4> kTierNames = {"mild", "strong", "blasphemy", "slur"};
constexpr std::array<std::string_view, 4> kTierLabels = {"Mild", "Strong", "Blasphemy", "Slurs"};
constexpr std::array<std::string_view, 4> kTierBlurbs = {
    "Damn, hell, crap. The ones you barely notice.",
    "The ones you actually want to stop saying.",
    "Off by default \u2014 \"god\" turns up in ordinary sentences all day.",
    "Empty until you add to it. Counted on its own.",
};

// No slur list exists, so the slur tier holds only words the user adds.
constexpr std::array<std::string_view, 26> kMild = {
    "damn",   "dammit", "damnit", "hell",   "crap",    "crappy",  "ass",      "arse",   "arsehole",
    "bloody", "bugger", "piss",   "pissed", "pissing", "sod off", "bollocks", "wanky",  "git",
    "twit",   "prat",   "berk",   "blimey", "sucks",   "screwed", "frigging", "friggin"};

constexpr std::array<std::string_view, 44> kStrong = {
    "shit",           "shitty",  "shite",      "bullshit", "shithead",   "horseshit",
    "dogshit",        "fuck",    "fucker",     "fucking",  "fucked",     "motherfucker",
    "clusterfuck",    "fuckup",  "bitch",      "bitching", "bastard",    "cunt",
    "twat",           "wanker",  "tosser",     "dick",     "dickhead",   "dickish",
    "prick",          "cock",    "cocksucker", "knob",     "asshole",    "assholes",
    "jackass",        "dumbass", "smartass",   "badass",   "douche",     "douchebag",
    "son of a bitch", "whore",   "slut",       "skank",    "bollocking", "minge",
    "shagging",       "wank"};

constexpr std::array<std::string_view, 12> kBlasphemy = {"goddamn",
                                                         "goddamnit",
                                                         "god damn",
                                                         "jesus christ",
                                                         "jesus h christ",
                                                         "oh my god",
                                                         "for christs sake",
                                                         "for gods sake",
                                                         "christ almighty",
                                                         "holy shit",
                                                         "jesus fucking christ",
                                                         "lord almighty"};

// Built-in words that match only as a whole word (or through a stem).
constexpr std::array<std::string_view, 14> kWholeWordOnly = {
    "ass",  "git",  "arse", "hell", "dick", "cock",  "knob",
    "twit", "crap", "piss", "damn", "wank", "minge", "bitch"};

constexpr std::array<std::string_view, 83> kAllowed = {
    "accumulate",    "analysis",     "analyst",    "analytics",   "assassin",    "assassinate",
    "assassination", "assess",       "assessment", "asset",       "assets",      "assign",
    "assignment",    "assist",       "assistant",  "associate",   "association", "assume",
    "assumption",    "assure",       "bass",       "benedict",    "brass",       "casserole",
    "cassette",      "circumstance", "class",      "classic",     "classical",   "clitheroe",
    "cockburn",      "cockpit",      "cockroach",  "cocktail",    "cocoa",       "compass",
    "constitution",  "cumulative",   "dickens",    "dickinson",   "dictate",     "dictionary",
    "document",      "embassy",      "glass",      "grass",       "harass",      "harassment",
    "hellenic",      "hellhole",     "hello",      "institute",   "mass",        "massive",
    "michelle",      "othello",      "pass",       "passage",     "passenger",   "passion",
    "passive",       "password",     "peacock",    "penistone",   "potassium",   "sass",
    "scunthorpe",    "shell",        "shelled",    "shift",       "shifted",     "shifting",
    "shifts",        "shih tzu",     "shiitake",   "shuttlecock", "substitute",  "surpass",
    "titan",         "titanium",     "title",      "titles",      "vexmoor"};

// The position of each name is the index the read_record callback switches on: 0 phrase, 1 tier, 2
// infix.
constexpr std::array<std::string_view, 3> kEntryFields = {"phrase", "tier", "infix"};
constexpr std::array<std::string_view, 4> kOverlayFields = {"added", "removed", "allowed", "tiers"};

// Assumes Tier values 0 to 3; the .at lookups throw std::out_of_range for any other.
std::size_t index_of(Tier tier) {
  return static_cast<std::size_t>(tier);
}

// Multi-word phrases never match as infixes. Single built-in words do unless listed
// whole-word-only: "shit" matches inside words, "damn" does not. Added words use the length rule
// in add_word instead.
bool derived_infix(std::string_view phrase) {
  if (phrase.find(' ') != std::string_view::npos) return false;
  return std::find(kWholeWordOnly.begin(), kWholeWordOnly.end(), phrase) == kWholeWordOnly.end();
}

[[noreturn]] void expected(const json::Value& v, std::string_view what) {
  throw json::ReadError("invalid type: " + json::describe(v) + ", expected " + std::string(what));
}

StringSet read_string_set(const json::Value& v) {
  if (!v.is_array()) expected(v, "a sequence");
  StringSet out;
  for (const auto& item : v) out.insert(json::read_string(item));
  return out;
}

// Expects a two-element array such as ["blasphemy", true]; any other length throws a ReadError.
std::pair<Tier, bool> read_tier_pair(const json::Value& v) {
  if (!v.is_array()) expected(v, "a tuple of size 2");
  if (v.size() != 2) {
    throw json::ReadError("invalid length " + std::to_string(v.size()) +
                          ", expected a tuple of size 2");
  }
  return {tier_from_value(v[0]), json::read_bool(v[1])};
}

json::Value string_list(const StringSet& set) {
  json::Value out = json::Value::array();
  for (const auto& s : set) out.push_back(s);
  return out;
}

}  // namespace

std::string_view tier_name(Tier tier) {
  return kTierNames.at(index_of(tier));
}
std::string_view tier_label(Tier tier) {
  return kTierLabels.at(index_of(tier));
}
std::string_view tier_blurb(Tier tier) {
  return kTierBlurbs.at(index_of(tier));
}
bool tier_default_enabled(Tier tier) {
  return tier == Tier::Mild || tier == Tier::Strong;
}

Tier tier_from_value(const json::Value& v) {
  return static_cast<Tier>(json::read_enum(v, kTierNames, "enum Tier"));
}
Tier tier_from_name(std::string_view name) {
  return tier_from_value(json::Value(std::string(name)));
}
Tier read_tier(std::string_view json_text) {
  return tier_from_value(json::parse_strict(json_text));
}
json::Value write_tier_value(Tier tier) {
  return json::Value(std::string(tier_name(tier)));
}
void write_tier_field(json::Value& object, Tier tier) {
  object["tier"] = write_tier_value(tier);
}

json::Value entry_to_value(const Entry& e) {
  json::Value o = json::Value::object();
  o["phrase"] = e.phrase;
  write_tier_field(o, e.tier);
  o["infix"] = e.infix;
  return o;
}

// The initial values are placeholders: every field must be seen, or a ReadError is thrown. An
// array record reports its length, and an object record names the first missing field.
Entry entry_from_value(const json::Value& v) {
  Entry e{{}, Tier::Mild, false};
  std::array<bool, 3> seen{};
  json::read_record(v, kEntryFields, "struct Entry", [&](std::size_t i, const json::Value& f) {
    seen.at(i) = true;
    switch (i) {
      case 0:
        e.phrase = json::read_string(f);
        break;
      case 1:
        e.tier = tier_from_value(f);
        break;
      default:
        e.infix = json::read_bool(f);
        break;
    }
  });
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) continue;
    if (v.is_array()) {
      throw json::ReadError("invalid length " + std::to_string(v.size()) +
                            ", expected struct Entry with 3 elements");
    }
    throw json::ReadError("missing field `" + std::string(kEntryFields[i]) + "`");
  }
  return e;
}

// Built-ins come out tier by tier, mild first; build_word_set relies on them coming before added
// entries so that its stable sort favors a built-in.
std::vector<Entry> builtin_words() {
  std::vector<Entry> out;
  out.reserve(kMild.size() + kStrong.size() + kBlasphemy.size());
  auto add = [&](auto const& list, Tier tier) {
    for (std::string_view p : list) out.push_back(Entry{std::string(p), tier, derived_infix(p)});
  };
  add(kMild, Tier::Mild);
  add(kStrong, Tier::Strong);
  add(kBlasphemy, Tier::Blasphemy);
  return out;
}

std::span<const std::string_view> builtin_allowed() {
  return kAllowed;
}

// The first pair for the tier wins; with none, mild and strong are on and the other two off.
bool tier_enabled(const Overlay& overlay, Tier tier) {
  for (const auto& [t, on] : overlay.tiers) {
    if (t == tier) return on;
  }
  return tier_default_enabled(tier);
}

json::Value overlay_to_value(const Overlay& overlay) {
  json::Value o = json::Value::object();
  json::Value added = json::Value::array();
  for (const auto& e : overlay.added) added.push_back(entry_to_value(e));
  o["added"] = std::move(added);
  o["removed"] = string_list(overlay.removed);
  o["allowed"] = string_list(overlay.allowed);
  json::Value tiers = json::Value::array();
  for (const auto& [t, on] : overlay.tiers) {
    tiers.push_back(json::Value::array({write_tier_value(t), json::Value(on)}));
  }
  o["tiers"] = std::move(tiers);
  return o;
}

// Unlike entry_from_value, nothing checks for missing fields here, so a field the callback never
// sees keeps Overlay's default.
Overlay overlay_from_value(const json::Value& v) {
  Overlay o;
  json::read_record(v, kOverlayFields, "struct Overlay", [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0:
        if (!f.is_array()) expected(f, "a sequence");
        o.added.clear();
        for (const auto& item : f) o.added.push_back(entry_from_value(item));
        break;
      case 1:
        o.removed = read_string_set(f);
        break;
      case 2:
        o.allowed = read_string_set(f);
        break;
      default:
        if (!f.is_array()) expected(f, "a sequence");
        o.tiers.clear();
        for (const auto& item : f) o.tiers.push_back(read_tier_pair(item));
        break;
    }
  });
  return o;
}

Overlay read_overlay_text(std::string_view text) {
  return overlay_from_value(json::parse_strict(text));
}

std::string overlay_file_text(const Overlay& overlay) {
  return json::to_pretty(overlay_to_value(overlay));
}

// Reads the overlay file in the data folder through datafile::load_or_default, parsing it
// strictly.
Overlay load_overlay_file(const std::filesystem::path& data_folder) {
  return datafile::load_or_default<Overlay>(
      data_folder / kWordListFileName,
      [](const std::string& text) { return read_overlay_text(text); });
}

// Each tier's switch is looked up once, then used to filter both built-in and added entries.
WordSet build_word_set(Overlay overlay) {
  std::array<bool, 4> on{};
  for (Tier t : kTiers) on.at(index_of(t)) = tier_enabled(overlay, t);

  std::vector<Entry> entries;
  for (auto& e : builtin_words()) {
    if (on.at(index_of(e.tier)) && !overlay.removed.contains(e.phrase)) {
      entries.push_back(std::move(e));
    }
  }
  for (const auto& e : overlay.added) {
    if (on.at(index_of(e.tier))) entries.push_back(e);
  }
  // Longest phrase first, then by bytes: "son of a bitch" (14) comes before "bitch" (5), and
  // "crap" before "damn". Equal phrases have equal length, so they end up adjacent for
  // std::unique.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.phrase.size() != b.phrase.size()) return a.phrase.size() > b.phrase.size();
    return a.phrase < b.phrase;
  });
  // Built-ins were collected first, so the stable sort keeps a built-in ahead
  // of an added entry with the same phrase, and the built-in wins.
  auto last = std::unique(entries.begin(), entries.end(),
                          [](const Entry& a, const Entry& b) { return a.phrase == b.phrase; });
  entries.erase(last, entries.end());

  StringSet allowed(kAllowed.begin(), kAllowed.end());
  allowed.insert(overlay.allowed.begin(), overlay.allowed.end());
  return WordSet{std::move(entries), std::move(overlay), std::move(allowed)};
}

// Returns a copy taken under the shared lock, so a command edits it without holding the lock.
Overlay WordListState::snapshot_overlay() const {
  std::shared_lock lock(mutex_);
  return words_.overlay;
}

settings::CensorStyle WordListState::censor() const {
  std::shared_lock lock(mutex_);
  return censor_;
}

void WordListState::set_censor(settings::CensorStyle censor) {
  std::unique_lock lock(mutex_);
  censor_ = censor;
}

void WordListState::replace_words(WordSet words) {
  std::unique_lock lock(mutex_);
  // The old set leaves with the parameter, after the lock is released.
  std::swap(words_, words);
}

// The file is written before the set is rebuilt; on a write error its message is returned and the
// state is untouched, so the set in force never gets ahead of the file.
std::optional<std::string> save_word_list_file(WordListState& state,
                                               const std::filesystem::path& data_folder,
                                               Overlay overlay) {
  auto err = datafile::write_atomically(data_folder, std::string(kWordListFileName),
                                        overlay_file_text(overlay));
  if (err) return err->system_message;
  // Built outside the lock so matching waits only for the swap.
  WordSet words = build_word_set(std::move(overlay));
  state.replace_words(std::move(words));
  return std::nullopt;
}

}  // namespace vx::words
