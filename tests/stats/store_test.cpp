/*
 * Tests the stats store's file format, reading, loading, saving and the session list that keeps
 * sessions in blocks. The writer tests pin the exact pretty-printed text, the bytewise key order,
 * and agreement with the JSON writer's output. The reader tests feed accepted and rejected texts
 * through store_from_text and expect a json::ReadError for any fault. Load and save tests run in a
 * scratch folder and check the damaged-file copy, the temporary file, each failure message, and
 * that a change with a lower number never replaces a higher one. Each test pins TZ with ScopedTz,
 * since times are written with the local offset.
 */
#include "stats/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "json/datafile.h"
#include "support.h"

namespace vx::stats {
namespace {
namespace fs = std::filesystem;
using testing_support::ScopedTz;
using testing_support::TempFolder;

// Writes the text as raw bytes, replacing any file already there; it plants existing, damaged or
// stale files before a load or save.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Builds a two-session store that covers the writer's cases: escaped quotes and non-ASCII text in
// a name, fractional seconds in started, counts given out of key order, and a second session with
// no end, no counts and no offsets. Every call builds an equal store, so tests can compare against
// a fresh copy.
Store sample_store() {
  Store store;
  store.version = 3;
  Session a;
  a.id = "20240601-140000";
  a.name = "Stand-up \"daily\" caf\u00e9";
  // The dereference relies on the literal parsing; the .120 fraction must come back unchanged in
  // the written text.
  a.started = *parse_rfc3339("2024-06-01T14:00:00.120+02:00");
  a.ended = *parse_rfc3339("2024-06-01T14:30:00+02:00");
  a.listened_secs = 1800;
  a.counts = {{"hell", 2}, {"damn", 1}};
  a.slip_offsets = {30, 600, 1200};
  Session b;
  b.id = "20240602-090000";
  b.name = "2:00 AM session";
  b.started = *parse_rfc3339("2024-06-02T09:00:00+02:00");
  b.listened_secs = 5;
  store.sessions = {a, b};
  return store;
}

TEST(StoreFile, ExactText) {
  // The writer renders times in the local zone, and Berlin in June is +02:00, the same offset the
  // samples were parsed with, so the expected text keeps it.
  ScopedTz tz("Europe/Berlin");
  // The expected text uses a two-space indent and a fixed key order. Counts are sorted by key, so
  // damn comes before hell even though hell was set first. A missing end is written as null, and
  // empty maps and lists as {} and []. There is no trailing newline.
  EXPECT_EQ(store_file_text(sample_store()),
            "{\n"
            "  \"version\": 3,\n"
            "  \"sessions\": [\n"
            "    {\n"
            "      \"id\": \"20240601-140000\",\n"
            "      \"name\": \"Stand-up \\\"daily\\\" caf\u00e9\",\n"
            "      \"started\": \"2024-06-01T14:00:00.120+02:00\",\n"
            "      \"ended\": \"2024-06-01T14:30:00+02:00\",\n"
            "      \"listened_secs\": 1800,\n"
            "      \"counts\": {\n"
            "        \"damn\": 1,\n"
            "        \"hell\": 2\n"
            "      },\n"
            "      \"slip_offsets\": [\n"
            "        30,\n"
            "        600,\n"
            "        1200\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"20240602-090000\",\n"
            "      \"name\": \"2:00 AM session\",\n"
            "      \"started\": \"2024-06-02T09:00:00+02:00\",\n"
            "      \"ended\": null,\n"
            "      \"listened_secs\": 5,\n"
            "      \"counts\": {},\n"
            "      \"slip_offsets\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  // Round trip: reading the written text gives back an equal store, including the fraction and the
  // non-ASCII name.
  EXPECT_EQ(store_from_text(store_file_text(sample_store())), sample_store());
}

// The file's text is written directly; it is the same text the JSON writer
// makes of the store's tree, whatever the strings hold.
TEST(StoreFile, TextIsTheJsonWritersWhateverTheStringsHold) {
  using namespace std::string_view_literals;
  ScopedTz tz("Europe/Berlin");
  // Covers the empty string, the JSON escape classes, a NUL inside the text (a string_view literal
  // keeps it in the length), multi-byte UTF-8, invalid and truncated UTF-8, and characters that
  // some writers escape.
  const std::vector<std::string> strings = {
      "",
      "plain words",
      "quote \" and backslash \\",
      "tab\tnew line\ncarriage return\r",
      std::string("nul \0 and \x01 \x1f \x7f"sv),
      "caf\u00e9 \u2014 \U0001F600",
      "broken \xff\xfe and cut \xe2\x80",
      "/slash/ and <html> & 'single'",
  };
  Store store = sample_store();
  for (const auto& text : strings) {
    // Each copy of the first session takes the text as its id, its name and a count key. The
    // second key, prefixed with z, makes key order matter even for the empty string.
    Session s = store.sessions[0];
    s.id = text;
    s.name = text;
    s.counts = {{text, 7}, {"z" + text, 1}};
    store.sessions.push_back(s);
  }
  // Adds a session whose fields are all at their defaults.
  store.sessions.push_back(Session{});
  EXPECT_EQ(store_file_text(store), json::to_pretty(store_to_value(store)));
  // The empty store must match too, so both writers agree on an empty sessions list.
  EXPECT_EQ(store_file_text(Store{}), json::to_pretty(store_to_value(Store{})));
}

TEST(StoreFile, CountsAreWrittenInBytewiseOrder) {
  ScopedTz tz("UTC");
  Store store;
  Session s;
  s.started = *parse_rfc3339("2024-06-01T00:00:00Z");
  // Upper case before lower case, a prefix before its extensions, UTF-8 last.
  s.counts = {{"\u00e9clat", 1}, {"asshole", 1}, {"ass", 1}, {"Zed", 1}};
  store.sessions = {s};
  const std::string text = store_file_text(store);
  // The search includes the quotes, so "ass" cannot match inside "asshole".
  const auto pos = [&](const char* w) { return text.find(w); };
  EXPECT_LT(pos("\"Zed\""), pos("\"ass\""));
  EXPECT_LT(pos("\"ass\""), pos("\"asshole\""));
  EXPECT_LT(pos("\"asshole\""), pos("\"\u00e9clat\""));
}

// One accepted input with the version and the session count the read should give; name labels a
// failing case.
struct AcceptCase {
  const char* name;
  std::string text;
  std::uint32_t version;
  std::size_t sessions;
};

// The smallest session the reader accepts: ended, counts and slip_offsets are left out.
constexpr const char* kMinimalSession =
    R"({"id":"a","name":"n","started":"2024-06-01T12:00:00Z","listened_secs":60})";

TEST(StoreRead, AcceptsBothShapesWithDefaults) {
  ScopedTz tz("UTC");
  // A one-element JSON array holding the minimal session, spliced into the last case.
  const std::string one = std::string("[") + kMinimalSession + "]";
  // Two top-level shapes are accepted. One is an object with optional version and sessions keys,
  // where unknown keys are ignored and key order does not matter. The other is an array of up to
  // two items, version first and then sessions. A missing version reads as 1, and the full uint32
  // range is accepted.
  const AcceptCase cases[] = {
      {"empty object", "{}", 1, 0},
      {"version only", R"({"version": 7})", 7, 0},
      {"sessions only", R"({"sessions": []})", 1, 0},
      {"largest version", R"({"version": 4294967295, "sessions": []})", 4294967295u, 0},
      {"unknown keys", R"({"extra": [1, {"x": null}], "version": 2, "more": "x"})", 2, 0},
      {"keys in either order", R"({"sessions": [], "version": 5})", 5, 0},
      {"whitespace around", " \n\t{\"version\": 0}\r\n ", 0, 0},
      {"empty array", "[]", 1, 0},
      {"array with version", "[9]", 9, 0},
      {"array with both", "[9, []]", 9, 0},
      {"minimal session", R"({"sessions": )" + one + "}", 1, 1},
  };
  for (const auto& c : cases) {
    Store s;
    // ASSERT ends the test at the first case that throws, and the streamed name shows which one it
    // was.
    ASSERT_NO_THROW(s = store_from_text(c.text)) << c.name;
    EXPECT_EQ(s.version, c.version) << c.name;
    EXPECT_EQ(s.sessions.size(), c.sessions) << c.name;
  }
}

TEST(StoreRead, SessionShapesAndOptionalFields) {
  ScopedTz tz("UTC");
  // Sessions come as objects with named keys or as arrays in field order: id, name, started,
  // ended, listened_secs, counts, slip_offsets. An array session needs five to seven items, with
  // ended present even when null. Unknown keys such as mood are ignored, and each number takes its
  // field's full range.
  const Store s = store_from_text(R"({"sessions": [
    {"id": "a", "name": "A", "started": "2024-06-01T12:00:00Z", "listened_secs": 60},
    {"id": "b", "name": "B", "started": "2024-06-01T12:00:00Z", "ended": null,
     "listened_secs": 0, "counts": {}, "slip_offsets": [], "mood": "fine"},
    ["c", "C", "2024-06-01T12:00:00Z", "2024-06-01T12:01:00Z", 60],
    ["d", "D", "2024-06-01T12:00:00Z", null, 18446744073709551615,
     {"damn": 4294967295}, [0, 4294967295]]
  ]})");
  ASSERT_EQ(s.sessions.size(), 4u);
  EXPECT_FALSE(s.sessions[0].ended.has_value());
  EXPECT_TRUE(s.sessions[0].counts.empty());
  EXPECT_TRUE(s.sessions[0].slip_offsets.empty());
  EXPECT_FALSE(s.sessions[1].ended.has_value());
  EXPECT_EQ(s.sessions[2].ended, parse_rfc3339("2024-06-01T12:01:00Z"));
  EXPECT_EQ(s.sessions[3].listened_secs, UINT64_MAX);
  EXPECT_EQ(s.sessions[3].counts.at("damn"), UINT32_MAX);
  EXPECT_EQ(s.sessions[3].slip_offsets, (std::vector<std::uint32_t>{0, UINT32_MAX}));
  EXPECT_EQ(s.sessions[3].id, "d");
  EXPECT_EQ(s.sessions[3].name, "D");
}

// Puts a valid minimal session before the one under test, so a rejection shows that one bad
// session fails the whole file rather than being skipped.
std::string with_session(const std::string& session) {
  return R"({"version": 1, "sessions": [)" + std::string(kMinimalSession) + ", " + session + "]}";
}

TEST(StoreRead, RejectsTheWholeFileForAnyFault) {
  ScopedTz tz("UTC");
  // Valid id, name and started; cases add the rest, and listened_secs is the one required key
  // missing here.
  const std::string base = R"("id":"x","name":"n","started":"2024-06-01T12:00:00Z")";
  // Each case breaks one rule: JSON syntax or extra values, a repeated key at any level, a number
  // that is negative, too large for its field or not an integer, null where a value is needed, a
  // wrong type, a start time without an offset, an empty ended string, or an array of the wrong
  // length.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{"},
      {"empty file", ""},
      {"trailing garbage", R"({"version": 1} x)"},
      {"two values", "{} {}"},
      {"a string", R"("stats")"},
      {"null", "null"},
      {"repeated top key", R"({"version": 1, "version": 1})"},
      {"version -1", R"({"version": -1})"},
      {"version 4294967296", R"({"version": 4294967296})"},
      {"version null", R"({"version": null})"},
      {"version fractional", R"({"version": 1.5})"},
      {"version string", R"({"version": "1"})"},
      {"sessions object", R"({"sessions": {}})"},
      {"sessions null", R"({"sessions": null})"},
      {"array of three", "[1, [], 3]"},
      {"session a number", with_session("5")},
      {"missing id",
       with_session(R"({"name":"n","started":"2024-06-01T12:00:00Z","listened_secs":1})")},
      {"missing name",
       with_session(R"({"id":"x","started":"2024-06-01T12:00:00Z","listened_secs":1})")},
      {"missing started", with_session(R"({"id":"x","name":"n","listened_secs":1})")},
      {"missing listened_secs", with_session("{" + base + "}")},
      {"repeated session key", with_session("{" + base + R"(,"listened_secs":1,"name":"m"})")},
      {"repeated count",
       with_session("{" + base + R"(,"listened_secs":1,"counts":{"a":1,"a":2}})")},
      {"count -1", with_session("{" + base + R"(,"listened_secs":1,"counts":{"damn":-1}})")},
      {"count 4294967296",
       with_session("{" + base + R"(,"listened_secs":1,"counts":{"damn":4294967296}})")},
      {"count fractional",
       with_session("{" + base + R"(,"listened_secs":1,"counts":{"damn":1.5}})")},
      {"count null", with_session("{" + base + R"(,"listened_secs":1,"counts":{"damn":null}})")},
      {"counts an array", with_session("{" + base + R"(,"listened_secs":1,"counts":[1]})")},
      {"counts null", with_session("{" + base + R"(,"listened_secs":1,"counts":null})")},
      {"offset -1", with_session("{" + base + R"(,"listened_secs":1,"slip_offsets":[-1]})")},
      {"offset 4294967296",
       with_session("{" + base + R"(,"listened_secs":1,"slip_offsets":[4294967296]})")},
      {"offsets an object", with_session("{" + base + R"(,"listened_secs":1,"slip_offsets":{}})")},
      {"listened_secs -1", with_session("{" + base + R"(,"listened_secs":-1})")},
      {"listened_secs 2^64",
       with_session("{" + base + R"(,"listened_secs":18446744073709551616})")},
      {"listened_secs string", with_session("{" + base + R"(,"listened_secs":"60"})")},
      {"id a number",
       with_session(R"({"id":1,"name":"n","started":"2024-06-01T12:00:00Z","listened_secs":1})")},
      {"started without offset",
       with_session(R"({"id":"x","name":"n","started":"2024-06-01T12:00:00","listened_secs":1})")},
      {"started a number", with_session(R"({"id":"x","name":"n","started":0,"listened_secs":1})")},
      {"ended empty", with_session("{" + base + R"(,"ended":"","listened_secs":1})")},
      {"array session of four", with_session(R"(["x","n","2024-06-01T12:00:00Z",null])")},
      {"array session of eight",
       with_session(R"(["x","n","2024-06-01T12:00:00Z",null,1,{},[],0])")},
      {"array session without ended", with_session(R"(["x","n","2024-06-01T12:00:00Z",1])")},
  };
  for (const auto& [name, text] : cases) {
    // The read must throw json::ReadError itself. Returning normally, or throwing any other type,
    // fails the case.
    EXPECT_THROW(store_from_text(text), json::ReadError) << name;
  }
}

TEST(StoreRead, EndedMissingIsWrittenBackAsNull) {
  ScopedTz tz("Europe/Berlin");
  // This input has no ended key and no version.
  const Store s = store_from_text(std::string(R"({"sessions": [)") + kMinimalSession + "]}");
  ASSERT_EQ(s.sessions.size(), 1u);
  EXPECT_FALSE(s.sessions[0].ended.has_value());
  // The absent end is written back as null and the missing version as 1. The UTC start is
  // converted to the local offset: 12:00Z is 14:00+02:00 in Berlin in June.
  const std::string text = store_file_text(s);
  EXPECT_NE(text.find("\"ended\": null"), std::string::npos);
  EXPECT_NE(text.find("\"started\": \"2024-06-01T14:00:00+02:00\""), std::string::npos);
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos);
}

TEST(StoreLoad, MissingFileGivesEmptyStoreAndFirstSaveWritesVersionZero) {
  ScopedTz tz("UTC");
  TempFolder dir;
  // With no stats.json in the folder, loading gives an empty store and sets nothing aside.
  const Store store = load_store(dir.path());
  EXPECT_EQ(store, Store{});
  EXPECT_FALSE(fs::exists(dir.path() / "stats.json.damaged"));
  // The save returns an empty optional on success and an error otherwise.
  ASSERT_FALSE(save_stats_file(dir.path(), store).has_value());
  // An empty Store has version 0 and is written with no trailing newline.
  EXPECT_EQ(datafile::read_all(dir.path() / "stats.json"),
            "{\n  \"version\": 0,\n  \"sessions\": []\n}");
  // The temporary file used for the write is gone once the save succeeds.
  EXPECT_FALSE(fs::exists(dir.path() / "stats.json.tmp"));
}

TEST(StoreLoad, DamagedFileIsKeptAsideAndLeftInPlace) {
  ScopedTz tz("UTC");
  TempFolder dir;
  // Lacks listened_secs, so the whole file is rejected.
  const std::string damaged =
      with_session(R"({"id":"x","name":"n","started":"2024-06-01T12:00:00Z"})");
  write_file(dir.path() / "stats.json", damaged);
  // An existing .damaged copy is not overwritten; the new copy goes to stats.json.damaged.2
  // instead.
  write_file(dir.path() / "stats.json.damaged", "an older copy");
  EXPECT_EQ(load_store(dir.path()), Store{});
  EXPECT_EQ(datafile::read_all(dir.path() / "stats.json.damaged"), "an older copy");
  EXPECT_EQ(datafile::read_all(dir.path() / "stats.json.damaged.2"), damaged);
  // The damaged file itself stays where it was, so its data survives until a save replaces it.
  EXPECT_EQ(datafile::read_all(dir.path() / "stats.json"), damaged);
}

TEST(StoreLoad, ReadsTheFileAndSavesItBack) {
  ScopedTz tz("Europe/Berlin");
  TempFolder dir;
  // Array shape, with a +09:00 start and no version.
  write_file(dir.path() / "stats.json",
             R"({"sessions":[["a","A","2024-01-15T18:00:00+09:00",null,60,{"hell":1},[5]]]})");
  Store store = load_store(dir.path());
  ASSERT_EQ(store.sessions.size(), 1u);
  EXPECT_EQ(store.version, 1u);
  ASSERT_FALSE(save_stats_file(dir.path(), store).has_value());
  const auto text = datafile::read_all(dir.path() / "stats.json");
  ASSERT_TRUE(text.has_value());
  // 18:00+09:00 is 09:00Z, which is written as 10:00+01:00 because Berlin is on winter time in
  // January.
  EXPECT_NE(text->find("\"started\": \"2024-01-15T10:00:00+01:00\""), std::string::npos);
  // Reloading the saved text gives an equal store, so the change of offset keeps the same instant.
  EXPECT_EQ(load_store(dir.path()), store);
  EXPECT_FALSE(fs::exists(dir.path() / "stats.json.damaged"));
}

TEST(StoreSave, EachFailingStepHasItsMessageAndTheOldFileStays) {
  ScopedTz tz("UTC");
  TempFolder dir;
  const Store store = sample_store();

  // The data folder cannot be created: a file stands where its parent goes.
  write_file(dir.path() / "blocker", "x");
  // Each failed step gives a message naming the path it was working on, plus a separate cause.
  auto err = save_stats_file(dir.path() / "blocker" / "data", store);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "Could not create " + (dir.path() / "blocker" / "data").string());
  EXPECT_EQ(err->cause, "a file stands where a folder should be");

  // The temporary file cannot be written: a folder stands in its place.
  const fs::path w = dir.path() / "w";
  // A folder named stats.json.tmp blocks the temporary write before any rename, so the old
  // stats.json keeps its text.
  fs::create_directories(w / "stats.json.tmp");
  write_file(w / "stats.json", "old");
  err = save_stats_file(w, store);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "Could not write " + (w / "stats.json.tmp").string());
  EXPECT_EQ(err->cause, "a folder stands in the way");
  EXPECT_EQ(datafile::read_all(w / "stats.json"), "old");

  // The rename fails: a non-empty folder stands where stats.json goes. The
  // temporary file goes with the failed save.
  const fs::path r = dir.path() / "r";
  // A folder with content inside cannot be replaced by a rename, so the last step fails.
  fs::create_directories(r / "stats.json" / "inside");
  write_file(r / "stats.json.tmp", "stale");
  err = save_stats_file(r, store);
  ASSERT_TRUE(err.has_value());
  // Unlike the two earlier steps, the rename's message names no path.
  EXPECT_EQ(err->message, "Could not save your stats");
  EXPECT_EQ(err->cause, "a folder stands in the way");
  // Said once, wherever the user sees it.
  EXPECT_EQ(failure_text(*err), "Could not save your stats: a folder stands in the way");
  EXPECT_EQ(filing_failure_text(*err), "Could not save your stats: a folder stands in the way");
  // The blocking folder and its contents are left untouched.
  EXPECT_TRUE(fs::is_directory(r / "stats.json" / "inside"));
  EXPECT_FALSE(fs::exists(r / "stats.json.tmp"));
}

TEST(StoreSave, FolderIsCreatedWithParents) {
  ScopedTz tz("UTC");
  TempFolder dir;
  // Two missing folder levels; the save must create both before writing.
  const fs::path data = dir.path() / "a" / "b";
  ASSERT_FALSE(save_stats_file(data, sample_store()).has_value());
  EXPECT_EQ(load_store(data), sample_store());
}

// A copy saved after its lock was let go may reach the disk after a later
// change: the file keeps the later one.
TEST(StoreSave, AnOlderChangeNeverOverwritesANewerOne) {
  ScopedTz tz("UTC");
  TempFolder dir;
  // GuardedStore holds the mutex, the store and a change counter; save_store_change is given the
  // number of the change the copy reflects.
  GuardedStore guarded;
  Store older = sample_store();
  Store newer = sample_store();
  newer.sessions.pop_back();
  // Change 2 is saved first. Change 1 then arrives late and is dropped, while change 3 replaces
  // it.
  ASSERT_FALSE(save_store_change(guarded, dir.path(), newer, 2).has_value());
  ASSERT_FALSE(save_store_change(guarded, dir.path(), older, 1).has_value());
  EXPECT_EQ(load_store(dir.path()), newer);
  ASSERT_FALSE(save_store_change(guarded, dir.path(), older, 3).has_value());
  EXPECT_EQ(load_store(dir.path()), older);

  // A save that gives way is skipped once a later change has been made, since
  // that change's own save covers it; one that does not give way is written.
  guarded.changes = 5;
  // Passing true lets the save give way: it is skipped and still reports success.
  ASSERT_FALSE(save_store_change(guarded, dir.path(), newer, 4, true).has_value());
  EXPECT_EQ(load_store(dir.path()), older);
  // Without that flag the same change 4 is written, since no higher change has been saved.
  ASSERT_FALSE(save_store_change(guarded, dir.path(), newer, 4).has_value());
  EXPECT_EQ(load_store(dir.path()), newer);
}

// The list in blocks against a plain vector going through the same changes:
// the same sessions in the same order, the same slips on every day, and a
// copy taken before a change keeps what it had.
TEST(SessionList, FollowsEveryChangeLikeAPlainList) {
  ScopedTz tz("Europe/Berlin");
  std::vector<Session> plain;
  // Across several blocks and days, some without slips, one across midnight.
  for (int i = 0; i < 1300; ++i) {
    std::map<std::string, std::uint32_t> counts;
    if (i % 4 != 0) counts["damn"] = static_cast<std::uint32_t>(i % 7 + 1);
    if (i % 5 == 0) counts["hell"] = 2;
    plain.push_back(testing_support::session_at(
        testing_support::at(2024, 3, 1 + i / 60, (i % 60) / 3 + 3, i % 3 * 20), 600, counts, {},
        "s" + std::to_string(i % 97)));
  }
  // This session starts at 23:50 on March 10 and runs an hour past midnight; its slips must count
  // only on its start day, the same day expect_same sums it under.
  plain.push_back(
      testing_support::session_at(testing_support::at(2024, 3, 10, 23, 50), 3600, {{"crap", 4}}));
  SessionList list = plain;
  // Starts one day before the first session, so the 30 checked days begin with an empty day and
  // end after the last session.
  const auto first_day = local_day(plain.front().started) - std::chrono::days{1};
  // Compares size, order, indexed access in the middle, and each day's slip total against a
  // recount from the vector by local start day.
  auto expect_same = [&](const SessionList& l, const std::vector<Session>& v, const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(l.size(), v.size());
    EXPECT_TRUE(std::equal(l.begin(), l.end(), v.begin(), v.end()));
    if (!v.empty()) {
      EXPECT_EQ(l[v.size() / 2], v[v.size() / 2]);
    }
    for (int d = 0; d < 30; ++d) {
      const auto day = first_day + std::chrono::days{d};
      std::uint64_t sum = 0;
      for (const Session& s : v) {
        if (local_day(s.started) == day) sum += session_slips(s);
      }
      EXPECT_EQ(l.slips_on(day), sum) << d;
    }
  };
  expect_same(list, plain, "loaded");

  // Both copies are checked after every step, so a change reaching this earlier copy shows up.
  const SessionList before = list;
  const std::vector<Session> plain_before = plain;
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // Returns a predicate that matches one id; several sessions share each s-number.
  const auto is = [](std::string id) { return [id](const Session& s) { return s.id == id; }; };
  // Appends one 60-second session, with the given damn count at 09:mm:ss on the given March day,
  // to both lists.
  const auto file = [&](int day, int minute, int second, std::uint32_t slips) {
    const Session s = testing_support::session_at(
        testing_support::at(2024, 3, day, 9, minute, second), 60, {{"damn", slips}});
    list.push_back(s);
    plain.push_back(s);
  };
  // The steps cover an append, name and slip changes through change_first, a lookup that finds
  // nothing, erasure by id and by day, pop_back, a long run of appends, clear, and an append to
  // the emptied list.
  const Step steps[] = {
      {"file one more", [&] { file(22, 0, 0, 3); }},
      {"rename the first s5",
       [&] {
         // change_first edits only the first match and returns whether one was found; the vector
         // side mirrors it with find_if.
         EXPECT_TRUE(list.change_first(is("s5"), [](Session& s) { s.name = "Renamed"; }));
         std::find_if(plain.begin(), plain.end(), is("s5"))->name = "Renamed";
       }},
      {"take slips off the first s7",
       [&] {
         // Clearing the counts lowers that day's slip total, which slips_on must follow.
         EXPECT_TRUE(list.change_first(is("s7"), [](Session& s) { s.counts.clear(); }));
         std::find_if(plain.begin(), plain.end(), is("s7"))->counts.clear();
       }},
      {"no such id", [&] { EXPECT_FALSE(list.change_first(is("none"), [](Session&) {})); }},
      {"delete every s3",
       [&] {
         // erase_if returns how many sessions it removed, which must equal the count from
         // std::erase_if.
         EXPECT_EQ(list.erase_if(is("s3")),
                   static_cast<std::size_t>(std::erase_if(plain, is("s3"))));
       }},
      {"delete a day's sessions",
       [&] {
         auto in_march_5 = [](const Session& s) {
           return local_day(s.started) == std::chrono::sys_days{std::chrono::year{2024} / 3 / 5};
         };
         list.erase_if(in_march_5);
         std::erase_if(plain, in_march_5);
       }},
      {"drop the last",
       [&] {
         list.pop_back();
         plain.pop_back();
       }},
      {"file past the end of a block",
       [&] {
         // Appends 600 sessions on March 23, one per second from 09:00:00 to 09:09:59.
         for (int i = 0; i < 600; ++i) file(23, i / 60, i % 60, 1);
       }},
      {"clear",
       [&] {
         list.clear();
         plain.clear();
       }},
      {"file into an empty list", [&] { file(2, 0, 0, 2); }},
  };
  // Each step runs once, then both the live list and the earlier copy are checked.
  for (const Step& step : steps) {
    step.change();
    expect_same(list, plain, step.name);
    expect_same(before, plain_before, "the copy taken before");
  }
}

}  // namespace
}  // namespace vx::stats
