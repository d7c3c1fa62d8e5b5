// find_hits on one transcript line, with the default word set and with a
// hundred of the user's own words on top.
#include <benchmark/benchmark.h>

#include "matcher/matcher.h"

namespace {
using vx::words::Overlay;

// 40 words: mostly clean, a few hits, allowed words, stretched letters and an
// apostrophe.
const std::string kLine =
    "so I was walking past the class and this guy goes what the fuuuuck are you doing "
    "with that cocktail and I said it's none of your damn business you absolute wanker "
    "so bloody hell just pass me the glass";

Overlay hundred_user_words() {
  Overlay o;
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fffu;
  };
  for (int i = 0; i < 100; ++i) {
    std::string phrase;
    const std::size_t len = 4 + next() % 6;
    for (std::size_t k = 0; k < len; ++k) phrase.push_back(static_cast<char>('a' + next() % 26));
    if (i % 10 == 0) phrase += " off";
    o.added.push_back({phrase, vx::words::Tier::Slur, phrase.size() >= 4 && i % 10 != 0});
  }
  o.tiers = {{vx::words::Tier::Slur, true}};
  return o;
}

void run(benchmark::State& state, const vx::words::WordSet& set) {
  for (auto _ : state) {
    auto hits = vx::matcher::find_hits(kLine, set, vx::settings::CensorStyle::Initial);
    benchmark::DoNotOptimize(hits);
  }
}

void BM_FindHitsDefaultSet(benchmark::State& state) {
  const auto set = vx::words::build_word_set(Overlay{});
  run(state, set);
}
BENCHMARK(BM_FindHitsDefaultSet);

void BM_FindHitsWithHundredUserWords(benchmark::State& state) {
  const auto set = vx::words::build_word_set(hundred_user_words());
  run(state, set);
}
BENCHMARK(BM_FindHitsWithHundredUserWords);

}  // namespace
