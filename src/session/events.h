// The four events the page hears while it listens: the transcript in plain
// pieces and masked tiles, each slip, a failure of the pipeline, and its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "shell/events.h"
#include "stats/figures.h"
#include "words/words.h"

namespace vx::session {

inline constexpr std::string_view kTranscriptEvent = "vx://transcript";
inline constexpr std::string_view kSlipEvent = "vx://slip";
inline constexpr std::string_view kErrorEvent = "vx://error";
inline constexpr std::string_view kStoppedEvent = "vx://stopped";

// One piece of a transcript line: text as decoded, or a listed word masked.
struct TranscriptSegment {
  std::string text;
  bool tile = false;

  bool operator==(const TranscriptSegment&) const = default;
};

// Either part may be absent (null on the page).
struct TranscriptEvent {
  std::optional<std::vector<TranscriptSegment>> interim;
  std::optional<std::vector<TranscriptSegment>> committed;
};

struct SlipEvent {
  std::string censored;
  words::Tier tier = words::Tier::Mild;
  std::string phrase;
  std::uint32_t total = 0;
  std::vector<stats::TopWord> top;
};

// The pieces of one decoded text: the hits of the word set in force, masked
// in the word lists' censor style, between the plain text around them.
std::vector<TranscriptSegment> transcript_segments(std::string_view text,
                                                   const words::WordListState& word_lists);

json::Value transcript_event_value(const TranscriptEvent& event);
json::Value slip_event_value(const SlipEvent& event);

// Each sends one event to the page. None waits, and a failed emission is
// dropped: the pipeline goes on whether or not the page heard it.
void emit_transcript(shell::EventSink& sink, const TranscriptEvent& event);
void emit_slip(shell::EventSink& sink, const SlipEvent& event);
void emit_error(shell::EventSink& sink, std::string_view message);
void emit_stopped(shell::EventSink& sink);

}  // namespace vx::session
