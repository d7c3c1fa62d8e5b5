/*
 * Builds the JSON payloads of the four page events and sends each through the event sink,
 * swallowing any exception so that a failed send cannot reach the pipeline. transcript_segments
 * cuts decoded text into plain pieces and masked tiles: it asks the word lists for the matcher's
 * hits in their current set and censor style, then walks the text with a cursor from hit to hit.
 */
#include "session/events.h"

#include <utility>

#include "matcher/matcher.h"

namespace vx::session {

namespace {

// An absent list becomes JSON null rather than an empty array, so the page can tell "no change"
// from "nothing said".
json::Value segments_value(const std::optional<std::vector<TranscriptSegment>>& segments) {
  if (!segments) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& s : *segments) {
    json::Value piece = json::Value::object();
    piece["text"] = s.text;
    piece["tile"] = s.tile;
    list.push_back(std::move(piece));
  }
  return list;
}

// Catches everything, so the sink's failures never reach the pump.
void emit(shell::EventSink& sink, std::string_view event, const json::Value& payload) {
  try {
    sink.emit(event, json::to_compact(payload));
  } catch (...) {
    // The page missing one event must never end the session.
  }
}

}  // namespace

std::vector<TranscriptSegment> transcript_segments(std::string_view text,
                                                   const words::WordListState& word_lists) {
  auto hits = word_lists.read([&](const words::WordSet& set, settings::CensorStyle style) {
    return matcher::find_hits(text, set, style);
  });
  std::vector<TranscriptSegment> out;
  std::size_t cursor = 0;
  for (auto& hit : hits) {
    // A hit that starts before the cursor overlaps one already taken, and one that runs past the
    // text or ends before it starts would make substr wrong, so all three are skipped. For "oh
    // damn it" with a hit at 3..7, the pieces are "oh ", the tile, then " it".
    if (hit.start < cursor || hit.end > text.size() || hit.start > hit.end) continue;
    if (cursor < hit.start) out.push_back({std::string(text.substr(cursor, hit.start - cursor))});
    // The tile carries the hit's censored text, never the words as decoded.
    out.push_back({std::move(hit.censored), true});
    cursor = hit.end;
  }
  if (cursor < text.size()) out.push_back({std::string(text.substr(cursor))});
  return out;
}

json::Value transcript_event_value(const TranscriptEvent& event) {
  json::Value v = json::Value::object();
  v["interim"] = segments_value(event.interim);
  v["committed"] = segments_value(event.committed);
  return v;
}

json::Value slip_event_value(const SlipEvent& event) {
  json::Value v = json::Value::object();
  v["censored"] = event.censored;
  words::write_tier_field(v, event.tier);
  v["phrase"] = event.phrase;
  v["total"] = event.total;
  stats::write_top_words_field(v, "top", event.top);
  return v;
}

void emit_transcript(shell::EventSink& sink, const TranscriptEvent& event) {
  emit(sink, kTranscriptEvent, transcript_event_value(event));
}

void emit_slip(shell::EventSink& sink, const SlipEvent& event) {
  emit(sink, kSlipEvent, slip_event_value(event));
}

void emit_error(shell::EventSink& sink, std::string_view message) {
  emit(sink, kErrorEvent, json::Value(std::string(message)));
}

void emit_stopped(shell::EventSink& sink) {
  // The stopped event has a null payload.
  emit(sink, kStoppedEvent, nullptr);
}

}  // namespace vx::session
