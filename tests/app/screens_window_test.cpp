// The screens as the user sees them in the real window: element boxes,
// computed styles and pixels of the automation build, driven by
// WebKitWebDriver under a private X server.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#ifdef VX_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

#include "app/webdriver.h"
#ifdef VX_HAVE_XTEST
#include "app/x_connection.h"
#endif
#include "stats/store.h"
#include "support/ci.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

// Helpers every page script here starts with.
constexpr const char* kPrelude = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, test, ms = 15000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = test();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(25);
  }
};
const $ = (sel) => document.querySelector(sel);
const $$ = (sel) => [...document.querySelectorAll(sel)];
const go = async (route) => {
  $(`.nav__item[data-route="${route}"]`).click();
  await until(route, () => $(`.nav__item[data-route="${route}"][aria-current="page"]`));
};
const box = (e) => {
  const r = e.getBoundingClientRect();
  return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height};
};
const post = (cmd, args) => window.webkit.messageHandlers.vexmoor.postMessage({cmd, args});
)JS";

// A month of filed sessions, one a day, today's included.
std::string month_of_sessions() {
  // The store is built in memory and turned into the text of stats.json by store_file_text, so the
  // screens read a month of history that no listening session produced.
  stats::Store store;
  store.version = 1;
  const auto now = std::chrono::system_clock::now();
  // d counts days back from now: d = 0 is today and d = 29 is 29 days ago, which gives the 30
  // month labels MonthLabelsNeverOverlapAtAnyWindowSize expects, the newest one being "Today".
  for (int d = 0; d < 30; ++d) {
    stats::Session s;
    s.id = "s" + std::to_string(d);
    s.name = "Session " + std::to_string(d);
    // Each session runs from an hour before to 40 minutes before the same clock time d days back:
    // for d = 2, started is now − 49h and ended is now − 48h 20min, so even today's session lies
    // wholly in the past.
    s.started = stats::local_datetime(now - std::chrono::hours(24 * d) - 1h);
    s.ended = stats::local_datetime(now - std::chrono::hours(24 * d) - 40min);
    s.listened_secs = 1200;
    // The count of "damn" cycles through 1 to 5 with d % 5 (d = 7 gives 3), while "bugger" is
    // always 1.
    s.counts = {{"damn", static_cast<std::uint32_t>(d % 5 + 1)}, {"bugger", 1}};
    // The loop runs d % 5 + 2 times, one offset per counted word: for d = 3 it yields five
    // offsets, 10, 70, 130, 190 and 250, matching 4 + 1 counted words.
    for (std::uint32_t i = 0; i <= static_cast<std::uint32_t>(d % 5 + 1); ++i) {
      s.slip_offsets.push_back(10 + 60 * i);
    }
    store.sessions.push_back(s);
  }
  return stats::store_file_text(store);
}

// All cases share one automation window, which is started once for the suite; a case that changes
// the page's state or the window's size puts it back, through the screen or through SetUp.
class ScreensWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempFolder>();
    rig_ = std::make_unique<WindowRig>();
    // On a machine without the rig, session_ stays null, and SetUp skips each case before any case
    // touches it.
    if (!rig_->skip_reason().empty()) return;
    const auto data = home_->path() / "data" / "com.corvane.vexmoor";
    std::filesystem::create_directories(data / "models");
    // Installed means long enough: a sparse file stands in for the model,
    // which nothing here loads.
    { std::ofstream model(data / "models" / "ggml-tiny.en.bin"); }
    // Only the file's length is set here, to 70,000,000 bytes; its content is never written.
    std::filesystem::resize_file(data / "models" / "ggml-tiny.en.bin", 70'000'000);
    std::ofstream(data / "settings.json") << R"({"model": "tiny"})";
    // Both files are in place before the program starts, so it reads the tiny model choice and the
    // month of sessions when it first loads.
    std::ofstream(data / "stats.json") << month_of_sessions();

    auto env = rig_->environment(home_->path());
    // Downloads go to a proxy that refuses at once: no network, as a user
    // without one meets it.
    env["https_proxy"] = env["HTTPS_PROXY"] = "http://127.0.0.1:1";
    // Both spellings of the bypass list are removed so that no host skips the refusing proxy,
    // whichever spelling a library reads.
    env.erase("no_proxy");
    env.erase("NO_PROXY");
    session_ = std::make_unique<WebDriverSession>(VX_AUTOMATION_BINARY, env);
    // The page is waited for only when the program started; otherwise each case's SetUp fails with
    // the session's error.
    if (session_->started()) session_->wait_for_page();
  }
  static void TearDownTestSuite() {
    session_.reset();
    rig_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!rig_->skip_reason().empty()) VX_UNAVAILABLE(rig_->skip_reason());
    ASSERT_TRUE(session_->started()) << session_->error();
    // Every case starts at 1180x780, since two cases leave the window at other sizes.
    resize(1180, 780);
  }

  // The prelude is put in front of each script as text, so a script must not declare its own const
  // named sleep, until, $, $$, go, box or post, because those names are already declared in the
  // same script.
  static Json run(const std::string& script) { return session_->run(kPrelude + script); }

  static void resize(int width, int height) {
    // The WebDriver call sets the window rect; the loop then waits until the page's own innerWidth
    // and innerHeight report the requested size, making up to 100 checks 30 ms apart.
    session_->command("POST", "/window/rect", {{"width", width}, {"height", height}});
    Json inner;
    for (int i = 0; i < 100 && inner != Json({width, height}); ++i) {
      inner = session_->run("return [innerWidth, innerHeight];");
      std::this_thread::sleep_for(30ms);
    }
    // A fatal assertion in this helper returns only from resize, so the case that called it runs
    // on, with the failure recorded.
    ASSERT_EQ(inner, Json({width, height}));
  }

  static inline std::unique_ptr<TempFolder> home_;
  static inline std::unique_ptr<WindowRig> rig_;
  static inline std::unique_ptr<WebDriverSession> session_;
};

// The themes helper reads each select, flips #app to the light theme, reads it again and then sets
// dark, which it takes as the theme the page starts in.
TEST_F(ScreensWindow, SelectsAreFieldsOfOurOwnInBothThemes) {
  auto got = run(R"JS(
    const look = (sel) => {
      const s = getComputedStyle($(sel));
      return {appearance: s.appearance || s.webkitAppearance, border: s.borderTopColor,
              borderWidth: s.borderTopWidth, background: s.backgroundColor, colour: s.color,
              arrow: s.backgroundImage.includes('gradient'), radius: s.borderTopLeftRadius,
              font: s.fontFamily.split(',')[0], size: s.fontSize};
    };
    const themes = (sel) => {
      const app = $('#app');
      const dark = look(sel);
      app.dataset.theme = 'light';
      const light = look(sel);
      app.dataset.theme = 'dark';
      return {dark, light};
    };
    await go('settings');
    await until('the settings', () => $('select[aria-label="How words are masked"]'));
    const settings = {input: themes('select[aria-label="Input device"]'),
                      masking: themes('select[aria-label="How words are masked"]')};
    await go('words');
    const adder = await until('the add form', () => $('.adder'));
    const tier = themes('select[aria-label="Which tier"]');
    const field = box(adder.querySelector('input[type="text"]'));
    const select = box(adder.querySelector('select'));
    return {...settings, tier, field, select};
  )JS");
  for (const char* name : {"input", "masking", "tier"}) {
    SCOPED_TRACE(name);
    const auto& dark = got[name]["dark"];
    const auto& light = got[name]["light"];
    EXPECT_EQ(dark["appearance"], "none") << dark;
    // With appearance none the native arrow is gone, so arrow must be true: a gradient in the
    // background image is what draws the drop arrow here.
    EXPECT_EQ(dark["arrow"], true) << dark;
    EXPECT_EQ(dark["border"], "rgb(58, 42, 38)") << dark;  // --ink-line
    EXPECT_EQ(dark["borderWidth"], "1px") << dark;
    EXPECT_EQ(dark["background"], "rgb(13, 9, 8)") << dark;   // --ink-deep
    EXPECT_EQ(dark["colour"], "rgb(251, 243, 230)") << dark;  // --cream
    EXPECT_EQ(dark["radius"], "8px") << dark;
    EXPECT_EQ(dark["size"], "14px") << dark;
    // The computed font-family keeps the quotes around a family name that contains a space.
    EXPECT_EQ(dark["font"], "\"Space Grotesk\"") << dark;
    EXPECT_EQ(light["appearance"], "none") << light;
    EXPECT_EQ(light["arrow"], true) << light;
    EXPECT_EQ(light["border"], "rgb(227, 217, 199)") << light;      // --cream-line
    EXPECT_EQ(light["background"], "rgb(255, 249, 239)") << light;  // --cream-card
    EXPECT_EQ(light["colour"], "rgb(28, 18, 16)") << light;         // --on-cream
  }
  // Beside the add field, the tier select is exactly as tall and level with it.
  EXPECT_EQ(got["select"]["height"], got["field"]["height"]) << got;
  // Both values are fractional box coordinates and are compared exactly, so even a sub-pixel
  // offset fails.
  EXPECT_EQ(got["select"]["top"], got["field"]["top"]) << got;
}

// A change on the masking select redraws the screen with new elements; the case checks that the
// scroll position, the focus and the chosen value carry over to the new select, and then it
// changes the value back.
TEST_F(ScreensWindow, TheSettingsScreenKeepsItsPlaceAcrossTheRedrawAfterAChange) {
  auto got = run(R"JS(
    await go('settings');
    const view = $('#view');
    const old = await until('the masking select', () => $('select[aria-label="How words are masked"]'));
    old.scrollIntoView({block: 'center'});
    await sleep(50);
    const top = view.scrollTop;
    old.focus();
    const was = old.value;
    old.value = was === 'vowels' ? 'initial' : 'vowels';
    old.dispatchEvent(new Event('change'));
    const fresh = await until('the redrawn screen', () => {
      const s = $('select[aria-label="How words are masked"]');
      return s && s !== old && s;
    });
    await sleep(100);
    const after = {top: view.scrollTop, focused: document.activeElement === fresh, value: fresh.value};
    // Back as it was, through the screen.
    fresh.value = was;
    fresh.dispatchEvent(new Event('change'));
    await until('the second redraw', () => {
      const s = $('select[aria-label="How words are masked"]');
      return s && s !== fresh && s.value === was;
    });
    return {top, after, changed: old.value};
  )JS");
  // A scroll top above 300 makes the check sharp: a redraw that reset the view to the top would
  // move it by more than the 1px allowed below.
  EXPECT_GT(got["top"].get<double>(), 300) << got;
  EXPECT_NEAR(got["after"]["top"].get<double>(), got["top"].get<double>(), 1) << got;
  EXPECT_EQ(got["after"]["focused"], true) << got;
  // changed is read from the old, replaced select, which still holds the value it was given before
  // its change event.
  EXPECT_EQ(got["after"]["value"], got["changed"]) << got;
}

TEST_F(ScreensWindow, MonthLabelsNeverOverlapAtAnyWindowSize) {
  for (auto [width, height] :
       {std::pair{940, 640}, std::pair{1000, 700}, std::pair{1180, 780}, std::pair{1600, 1000}}) {
    // Each size is laid out before the script runs; the next case's SetUp puts the window back to
    // 1180x780.
    resize(width, height);
    auto got = run(R"JS(
      await go('history');
      $$('.pill').find((p) => p.textContent === 'Month').click();
      await until('the month', () => $('.chart__bars--dense'));
      await document.fonts.ready;
      const read = () => $$('.chart__label').map((l) => ({
        text: l.textContent, shown: getComputedStyle(l).visibility !== 'hidden', ...box(l)}));
      const apart = (labels) => {
        const shown = labels.filter((l) => l.shown);
        return shown.every((a, i) => shown.every((b, j) => i === j || a.right + 2 <= b.left || b.right + 2 <= a.left));
      };
      // The labels are fitted once the new width is laid out: give a busy
      // machine time for that, then report what is there either way.
      await until('labels apart', () => apart(read()), 5000).catch(() => {});
      await sleep(50);
      return {chart: box($('.chart')), labels: read()};
    )JS");
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const auto& labels = got["labels"];
    // labels[29] is the newest day, and it must stay shown at every size.
    ASSERT_EQ(labels.size(), 30u) << got;
    EXPECT_EQ(labels[29]["text"], "Today");
    EXPECT_EQ(labels[29]["shown"], true);
    int shown = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const auto& a = labels[i];
      if (!a["shown"].get<bool>()) continue;
      ++shown;
      // A shown label must lie inside the chart's box, as well as being apart from every other
      // shown label.
      EXPECT_GE(a["left"].get<double>(), got["chart"]["left"].get<double>()) << a;
      EXPECT_LE(a["right"].get<double>(), got["chart"]["right"].get<double>()) << a;
      for (std::size_t j = i + 1; j < labels.size(); ++j) {
        const auto& b = labels[j];
        if (!b["shown"].get<bool>()) continue;
        // Labels that touch read as one ("11Today"): at least 2px apart.
        EXPECT_TRUE(a["right"].get<double>() + 2 <= b["left"].get<double>() ||
                    b["right"].get<double>() + 2 <= a["left"].get<double>())
            << a << " runs into " << b;
      }
    }
    // Only the labels in the way of others give way.
    EXPECT_GE(shown, 27) << got;
  }
}

// Where each tile's glyphs reach against the tile's own box: the ink from
// the font's metrics for the text, the baseline from a probe in the tile, the
// tile upright while measured.
constexpr const char* kTileInk = R"JS(
const canvas = document.createElement('canvas').getContext('2d');
const ink = (tile) => {
  const turned = tile.style.transform;
  tile.style.transform = 'none';
  const probe = document.createElement('span');
  probe.style.cssText = 'display:inline-block;width:0;height:0;vertical-align:baseline';
  tile.append(probe);
  const b = box(tile);
  const baseline = probe.getBoundingClientRect().top;
  probe.remove();
  tile.style.transform = turned;
  const s = getComputedStyle(tile);
  canvas.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  const m = canvas.measureText(tile.textContent);
  const left = b.left + parseFloat(s.paddingLeft);
  return {text: tile.textContent, size: s.fontSize,
          above: b.top - (baseline - m.actualBoundingBoxAscent),
          below: baseline + m.actualBoundingBoxDescent - b.bottom,
          left: b.left - (left - m.actualBoundingBoxLeft),
          right: left + m.actualBoundingBoxRight - b.right};
};
)JS";

// Each edge value is how far the glyph ink reaches past the tile's box, so a positive value is ink
// outside the box; tiles come from the words screen, the history screen's top words, and two
// transcript tiles sent through test_emit.
TEST_F(ScreensWindow, TilesHoldEveryGlyphTheyShow) {
  auto got = run(std::string(kTileInk) + R"JS(
    await document.fonts.ready;
    await go('words');
    await until('the chips', () => $$('.chip .tile').length > 10);
    const words = $$('.chip .tile').map(ink);
    await go('history');
    $$('.pill').find((p) => p.textContent === 'All time').click();
    await until('the top words', () => $('.hits__row .tile'));
    const history = $$('.hits__row .tile').map(ink);
    await go('live');
    const line = (text) => [{text: 'and then ', tile: false}, {text, tile: true}];
    await post('test_emit', {event: 'vx://transcript',
                             payload: {committed: [line('g**p')], interim: line('p*gy')}});
    await until('the transcript', () => $('.transcript__now .tile'));
    const live = $$('.transcript .tile').map(ink);
    return [...words, ...history, ...live];
  )JS");
  // The words screen alone gives at least 11 tiles, so more than 12 means the other screens added
  // theirs as well.
  ASSERT_GT(got.size(), 12u) << got;
  bool descender = false;
  for (const auto& tile : got) {
    const auto text = tile["text"].get<std::string>();
    // At least one text must hold g, p, q or y, so that the below edge was tested against ink that
    // dips under the baseline; the transcript tiles g**p and p*gy supply it.
    descender = descender || text.find_first_of("gpqy") != std::string::npos;
    // Half a pixel for the engine's rounding of fractional boxes.
    for (const char* edge : {"above", "below", "left", "right"}) {
      EXPECT_LE(tile[edge].get<double>(), 0.5) << edge << ": " << tile;
    }
  }
  EXPECT_TRUE(descender) << "no tile with a descender was measured: " << got;
}

// Eight committed lines that wrap make the transcript overflow, an interim line becomes its last
// line, and then an error event raises the toast over the card.
TEST_F(ScreensWindow, AToastLeavesTheTranscriptsLastLineInSight) {
  const std::string longer =
      "The speech model stopped: it could not keep up with the microphone, so the last few "
      "seconds were dropped. Start the session again to go on listening.";
  struct Case {
    int width, height;
    std::string message;
  };
  // The long message at 940x640, the smallest size, is the case where the toast takes the most
  // room.
  for (const auto& [width, height, message] :
       {Case{1180, 780, "Saved."}, Case{1180, 780, longer}, Case{940, 640, longer}}) {
    resize(width, height);
    auto got = run(R"JS(
      await go('live');
      for (let i = 0; i < 8; i++) {
        await post('test_emit', {event: 'vx://transcript', payload: {committed:
          [{text: `line ${i}, said at some length so that it wraps over the width of the card`,
            tile: false}], interim: []}});
      }
      await post('test_emit', {event: 'vx://transcript',
                               payload: {committed: null, interim: [{text: 'the last words', tile: false}]}});
      await until('the interim line', () => $('.transcript__now'));
      await post('test_emit', {event: 'vx://error', payload: )JS" +
                   Json(message).dump() + R"JS(});
      const toast = await until('the toast', () => $('.toast'));
      const t = $('.transcript');
      // The toast's layout box: its entry animation scales what is drawn.
      const read = () => ({last: box($('.transcript__now')), card: box(t),
                           toast: {top: toast.offsetTop},
                           atBottom: t.scrollTop + t.clientHeight >= t.scrollHeight - 2,
                           overflows: t.scrollHeight > t.clientHeight});
      // The transcript follows on the next frames; a busy machine gets time.
      await until('the last line clear', () => {
        const r = read();
        return r.atBottom && r.last.bottom <= r.toast.top;
      }, 5000).catch(() => {});
      return read();
    )JS");
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ": " + message);
    // The last line's bottom is compared with the toast's layout top, so the toast's scaled entry
    // animation does not move the bound.
    EXPECT_LE(got["last"]["bottom"].get<double>(), got["toast"]["top"].get<double>()) << got;
    EXPECT_GE(got["last"]["top"].get<double>(), got["card"]["top"].get<double>()) << got;
    EXPECT_EQ(got["atBottom"], true) << got;
    // overflows must be true, so the transcript really had to scroll for its last line to be in
    // sight; a short transcript would pass the other checks without that.
    EXPECT_EQ(got["overflows"], true) << got;
  }
}

// The refusing proxy set in SetUpTestSuite makes the download fail at once; the toast and the
// download_status answer must carry the same error text.
TEST_F(ScreensWindow, ADownloadThatFailsAtOnceShowsItsError) {
  auto got = run(R"JS(
    await go('settings');
    const button = await until('a download button', () =>
      $$('.model button').find((b) => b.textContent.startsWith('Download 148')));
    button.click();
    const toast = await until('the toast', () => $('.toast'), 20000);
    const text = toast.textContent;
    await until('the redrawn screen', () => $('.model[data-selected="true"]'));
    const status = await post('download_status', {});
    return {text, status};
  )JS");
  EXPECT_EQ(got["text"], "Could not reach huggingface.co to download the speech model") << got;
  EXPECT_EQ(got["status"]["active"], false) << got;
  EXPECT_EQ(got["status"]["error"], got["text"]) << got;
  // The failed download chose its model; the other cases want the installed
  // one back, chosen through the screen so that the page knows it.
  auto back = run(R"JS(
    const use = await until('Use this', () =>
      $$('.model button').find((b) => b.textContent === 'Use this'));
    use.click();
    await until('the model in use', () => $$('.model button').find((b) => b.textContent === 'In use'));
    return (await post('get_settings', {})).model;
  )JS");
  // The answer must match the tiny model written to settings.json in SetUpTestSuite, so the cases
  // after this one see the installed model again.
  EXPECT_EQ(back, "tiny");
}

#ifdef VX_HAVE_XTEST
struct Rgb {
  int r, g, b;
};

// The PNG bytes are decoded through a GdkPixbufLoader, and the first three samples of the pixel
// are read; decoding that fails, or a point outside the image, gives nullopt.
std::optional<Rgb> pixel_at(const std::string& png, int x, int y) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  std::optional<Rgb> out;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    if (image && x >= 0 && y >= 0 && x < gdk_pixbuf_get_width(image) &&
        y < gdk_pixbuf_get_height(image)) {
      // The pixel's offset is y times the row stride plus x times the channel count: with 3
      // channels and a stride of 3000, pixel (10, 2) starts at byte 6030.
      const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                        x * gdk_pixbuf_get_n_channels(image);
      out = Rgb{p[0], p[1], p[2]};
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

struct Rect {
  int x, y, width, height;
};

// The pop-up windows on screen: mapped windows the window manager is told
// to leave alone, as menus are. One that goes while it is asked about is not
// counted (its request fails on a connection that keeps the error).
std::vector<Rect> popups(Display* x) {
  std::vector<Rect> out;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  // XQueryTree lists only the direct children of the root window, which is where override-redirect
  // windows are placed.
  if (!XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    // A window counts when it is mapped and viewable, is override-redirect, and is larger than
    // 20px on both sides.
    if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable &&
        a.override_redirect && a.width > 20 && a.height > 20) {
      out.push_back({a.x, a.y, a.width, a.height});
    }
  }
  // The children array is allocated by Xlib and must be released with XFree.
  if (children) XFree(children);
  return out;
}

TEST_F(ScreensWindow, ASelectsPopUpListIsDrawnDark) {
  // The test opens its own connection to the rig's X server, for XTest input and for reading
  // windows.
  XConnection connection(rig_->xvfb().display());
  ASSERT_TRUE(connection.ok());
  Display* x = connection.get();
  run(R"JS(
    await go('settings');
    await until('the masking select', () => $('select[aria-label="How words are masked"]'))
      .then((s) => s.scrollIntoView({block: 'center'}));
  )JS");
  // Where the page sits on the screen.
  auto rect = session_->command("GET", "/window/rect");
  // The callback moves the real pointer through XTest, starting at a point 500,300 into the
  // window's rect; the helper gives back the screen position of the page's origin.
  const auto origin = page_origin_on_screen(
      *session_,
      [&](int px, int py) {
        XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
        XFlush(x);
      },
      rect["x"].get<int>() + 500, rect["y"].get<int>() + 300);
  ASSERT_TRUE(origin) << "the page saw no pointer";
  auto select = run("return box($('select[aria-label=\"How words are masked\"]'));");
  // The click aims at the select's centre in screen coordinates: with an origin of (100, 80), left
  // 600 and width 200, x is 100 + 700 = 800, with the fraction cut off.
  const int sx = origin->first +
                 static_cast<int>(select["left"].get<double>() + select["width"].get<double>() / 2);
  const int sy = origin->second +
                 static_cast<int>(select["top"].get<double>() + select["height"].get<double>() / 2);

  // No pop-up is open before the click, so the one found afterwards belongs to the select.
  ASSERT_TRUE(popups(x).empty());
  XTestFakeMotionEvent(x, -1, sx, sy, CurrentTime);
  // Button 1 is pressed and released at the pointer's new place, as a click on the select.
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  std::vector<Rect> shown;
  // The loop polls every 50 ms, 100 times at most, about 5 s in all.
  for (int i = 0; i < 100 && shown.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    shown = popups(x);
  }
  ASSERT_EQ(shown.size(), 1u) << "no pop-up list opened";
  // The list gets 300 ms to finish drawing before the screen is captured.
  std::this_thread::sleep_for(300ms);

  auto shot = home_->path() / "popup.png";
  // The whole root window of the private display is captured, pop-up included, into a PNG file in
  // the suite's home.
  Child import({"/usr/bin/import", "-display", rig_->xvfb().display(), "-window", "root",
                "png:" + shot.string()},
               environment_with({}));
  ASSERT_EQ(import.wait(kSafetyNet), 0) << "ImageMagick's import (package imagemagick) failed";
  std::ifstream in(shot, std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), {});

  // Escape closes the list once the shot is taken; the end of the case waits for it to go.
  KeyCode escape = XKeysymToKeycode(x, XK_Escape);
  XTestFakeKeyEvent(x, escape, True, CurrentTime);
  XTestFakeKeyEvent(x, escape, False, CurrentTime);
  XFlush(x);

  // The list's ground: the median over a grid across it, which its text
  // and the chosen entry's highlight do not move.
  const auto& p = shown.front();
  std::vector<double> grey;
  // The grid has 9 × 5 = 45 points at tenths across and sixths down, so it never touches the
  // list's border: for a list 200x120 at (300, 400), i = 5 and j = 3 sample (400, 460).
  for (int i = 1; i < 10; ++i) {
    for (int j = 1; j < 6; ++j) {
      auto px = pixel_at(png, p.x + p.width * i / 10, p.y + p.height * j / 6);
      ASSERT_TRUE(px);
      grey.push_back((px->r + px->g + px->b) / 3.0);
    }
  }
  // nth_element puts the median of the 45 samples at index 22 without sorting the rest.
  std::nth_element(grey.begin(), grey.begin() + static_cast<long>(grey.size() / 2), grey.end());
  // The median mean of red, green and blue must be under 90 on the 0 to 255 scale.
  EXPECT_LT(grey[grey.size() / 2], 90) << "a light pop-up list";
  // The list gets up to 2 s, 40 waits of 50 ms, to close after Escape.
  for (int i = 0; i < 40 && !popups(x).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(popups(x).empty()) << "the list did not close";
}
#endif

}  // namespace
}  // namespace vx::testing
