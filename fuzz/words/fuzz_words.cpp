// Feeds arbitrary bytes to the settings reader, the wordlist.json reader, the
// phrase cleaner, the censor mask and the matcher. The matcher's hits must always be sorted,
// non-overlapping, non-empty and inside the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "matcher/censor.h"
#include "matcher/matcher.h"
#include "settings/settings.h"
#include "words/wordlist.h"
#include "words/words.h"

namespace {

using vx::settings::CensorStyle;

void check_hits(std::string_view text, const vx::words::WordSet& set, CensorStyle style) {
  const auto hits = vx::matcher::find_hits(text, set, style);
  std::size_t last_end = 0;
  for (const auto& h : hits) {
    if (h.start < last_end || h.start >= h.end || h.end > text.size()) {
      std::fprintf(stderr, "bad hit %s [%zu, %zu) after %zu in %zu bytes\n", h.phrase.c_str(),
                   h.start, h.end, last_end, text.size());
      std::abort();
    }
    last_end = h.end;
  }
}

const vx::words::WordSet& default_set() {
  static const auto set = vx::words::build_word_set({});
  return set;
}

const vx::words::WordSet& wide_set() {
  static const auto set = [] {
    vx::words::Overlay o;
    o.tiers = {{vx::words::Tier::Blasphemy, true}, {vx::words::Tier::Slur, true}};
    o.added = {{"tzu", vx::words::Tier::Slur, false},
               {"big deal", vx::words::Tier::Slur, false},
               {"deal breaker", vx::words::Tier::Slur, false},
               {"\xc3\xa9"
                "bloui",
                vx::words::Tier::Slur, true}};
    o.allowed = {"son of a bitch", "damn"};
    return vx::words::build_word_set(o);
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    auto s = vx::settings::read_settings_text(text);
    vx::settings::clamp_settings(s);
    // A record that was read writes out and reads back as itself.
    if (vx::settings::read_settings_text(vx::settings::settings_file_text(s)) != s) std::abort();
  } catch (const vx::json::ReadError&) {
  }

  try {
    auto overlay = vx::words::read_overlay_text(text);
    if (vx::words::read_overlay_text(vx::words::overlay_file_text(overlay)) != overlay) {
      std::abort();
    }
    // Hand-edited files may hold any phrase at all: match the text with them too.
    const auto set = vx::words::build_word_set(std::move(overlay));
    check_hits(text, set, CensorStyle::Vowels);
  } catch (const vx::json::ReadError&) {
  }

  // A cleaned phrase holds only a-z and single inner spaces, 2 to 40 bytes.
  const auto cleaned = vx::words::clean_phrase(text);
  if (const auto* phrase = std::get_if<std::string>(&cleaned)) {
    const std::string& p = *phrase;
    bool ok = p.size() >= 2 && p.size() <= 40 && p.front() != ' ' && p.back() != ' ' &&
              p.find("  ") == std::string::npos;
    for (char c : p) ok = ok && ((c >= 'a' && c <= 'z') || c == ' ');
    if (!ok) std::abort();
  }

  (void)vx::matcher::censor_phrase(text, CensorStyle::Vowels);
  (void)vx::matcher::censor_phrase(text, CensorStyle::Initial);
  check_hits(text, default_set(), CensorStyle::Initial);
  check_hits(text, wide_set(), CensorStyle::Vowels);
  return 0;
}
