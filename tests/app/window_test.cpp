// The real window in the real engine: the automation build of the program
// driven by WebKitWebDriver under a private X server.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#ifdef VX_HAVE_XTEST
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

#include <thread>

#include "app/webdriver.h"
#ifdef VX_HAVE_XTEST
#include "app/x_connection.h"
#endif
#include "settings/settings.h"
#include "support/ci.h"
#include "support/pulse_server.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

// Red, green and blue of one pixel, each 0 to 255 as read from the image's first three channels.
struct Rgb {
  int r, g, b;
};

// The colour of one pixel of a PNG image.
std::optional<Rgb> pixel_at(const std::string& png, int x, int y) {
  // The whole PNG is fed to a fresh loader in one write. The pixbuf it yields belongs to the
  // loader, so the colour is copied into `out` before the loader is released at the end.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  std::optional<Rgb> out;
  // Both the write and the close must succeed before the image is read. Errors are not collected,
  // since a failed decode simply yields no colour.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    // Points outside the image's width or height give no colour rather than a read past its
    // pixels.
    if (image && x < gdk_pixbuf_get_width(image) && y < gdk_pixbuf_get_height(image)) {
      // The byte offset is row times rowstride plus column times channels. For example, with 3
      // channels and a rowstride of 4800, the point (600, 16) starts at 16 * 4800 + 600 * 3 =
      // 78600.
      const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                        x * gdk_pixbuf_get_n_channels(image);
      out = Rgb{p[0], p[1], p[2]};
    }
  } else {
    // The loader is closed even after a failed write, so it is never released while still open.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// One program and one pair of servers serve every case of the suite, so cases share the window and
// must leave it as they found it: the default size, and not always on top.
class WindowTest : public ::testing::Test {
 protected:
  // When the rig cannot run, nothing else is made and `session_` stays empty. SetUp checks the
  // skip reason before it touches the session, so a skipped suite never dereferences a null
  // pointer.
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempFolder>();
    rig_ = std::make_unique<WindowRig>();
    if (!rig_->skip_reason().empty()) return;
    session_ =
        std::make_unique<WebDriverSession>(VX_AUTOMATION_BINARY, rig_->environment(home_->path()));
    // A session that failed to start is not waited on. SetUp then reports its error in each case.
    if (session_->started()) session_->wait_for_page();
  }
  // The program runs under the rig's servers and writes into `home_`'s folders, so the session is
  // ended before the rig and before the folder.
  static void TearDownTestSuite() {
    session_.reset();
    rig_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!rig_->skip_reason().empty()) VX_UNAVAILABLE(rig_->skip_reason());
    ASSERT_TRUE(session_->started()) << session_->error();
  }

  // A shortcut for a message through the page's channel. The answer is {ok: value} or {error:
  // text}.
  static Json post(const std::string& cmd, const Json& args = Json::object()) {
    return post_command(*session_, cmd, args);
  }

  static inline std::unique_ptr<TempFolder> home_;
  static inline std::unique_ptr<WindowRig> rig_;
  static inline std::unique_ptr<WebDriverSession> session_;
};

// The script waits for every font to settle before it reads their states, so a font still loading
// does not show up as missing.
TEST_F(WindowTest, ThePageAndEveryFileComeFromTheEmbeddedTable) {
  auto got = session_->run(R"JS(
    const fonts = [...document.fonts];
    await Promise.allSettled(fonts.map((f) => f.load()));
    const missing = await fetch('/assets/none.js').then((r) => r.status, (e) => 'failed');
    const page = await fetch('/index.html').then((r) => Object.fromEntries(r.headers.entries()));
    return {
      href: location.href,
      resources: [...document.querySelectorAll('script[src], link[href]')]
                     .map((e) => e.src || e.href),
      sheetRules: [...document.styleSheets].map((s) => s.cssRules.length),
      fonts: fonts.map((f) => f.status),
      missing,
      page,
    };
  )JS");
  EXPECT_EQ(got["href"], "vexmoor://app/index.html");
  // Exactly one script and one stylesheet link are expected. Asserting the count first makes the
  // scheme check below cover both of them.
  ASSERT_EQ(got["resources"].size(), 2u) << got["resources"];
  for (const auto& r : got["resources"]) {
    EXPECT_TRUE(r.get<std::string>().starts_with("vexmoor://app/")) << r;
  }
  ASSERT_EQ(got["sheetRules"].size(), 1u);
  EXPECT_GT(got["sheetRules"][0].get<int>(), 0);
  // Four fonts, all loaded: any font that is not served turns its entry to an error state.
  EXPECT_EQ(got["fonts"], Json({"loaded", "loaded", "loaded", "loaded"})) << got["fonts"];
  // A file absent from the table answers 404 rather than failing the fetch. A failed fetch would
  // give the string 'failed' instead.
  EXPECT_EQ(got["missing"], 404);
  EXPECT_EQ(got["page"]["content-type"], "text/html") << got["page"];
  EXPECT_EQ(got["page"]["content-security-policy"],
            "default-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: asset:; font-src 'self' data:; media-src 'self' asset:")
      << got["page"];
}

TEST_F(WindowTest, OffAMacThePageDrawsItsOwnWindowButtonsInTheFrame) {
  // The engine's user agent on Linux must not pass for a Mac's, or the page
  // would hide the only window buttons there are.
  auto got = session_->run(R"JS(
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const app = document.getElementById('app');
    return {
      platform: app.dataset.platform ?? null,
      shown: getComputedStyle(document.querySelector('.titlebar__buttons')).display,
      buttons: ['#win-min', '#win-max', '#win-close'].map((s) => [box(s).width, box(s).height]),
      closeRight: box('#win-close').right,
      width: innerWidth,
      titlebar: box('.titlebar').height,
      sidebar: box('.sidebar').width,
      titlebarColour: getComputedStyle(document.querySelector('.titlebar')).backgroundColor,
    };
  )JS");
  EXPECT_EQ(got["platform"], nullptr) << got;
  EXPECT_EQ(got["shown"], "flex") << got;
  EXPECT_EQ(got["buttons"], Json({{46, 44}, {46, 44}, {46, 44}})) << got;
  // The close button's right edge equals the page's inner width, so the buttons sit flush against
  // the window's right edge.
  EXPECT_EQ(got["closeRight"], got["width"]) << got;
  EXPECT_EQ(got["titlebar"], 44) << got;
  EXPECT_EQ(got["sidebar"], 236) << got;
  EXPECT_EQ(got["titlebarColour"], "rgb(28, 18, 16)") << got;
}

// Port 9 on the loopback address is only a target. The page must be blocked before any connection
// matters.
TEST_F(WindowTest, ThePageCannotReachTheNetwork) {
  // The short timeout after the image settles gives the violation event time to be dispatched
  // before the list is returned.
  auto got = session_->run(R"JS(
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const fetched = await fetch('http://127.0.0.1:9/x').then(() => 'fetched', () => 'blocked');
    const img = new Image();
    await new Promise((resolve) => { img.onload = img.onerror = resolve;
                                     img.src = 'http://127.0.0.1:9/x.png'; });
    await new Promise((r) => setTimeout(r, 50));
    return {fetched, violations};
  )JS");
  EXPECT_EQ(got["fetched"], "blocked");
  // Only the image's violation is required. The fetch is judged solely by its blocked outcome.
  std::string v = got["violations"].dump();
  EXPECT_NE(v.find("img-src"), std::string::npos) << v;
}

TEST_F(WindowTest, ACommandAnswersThroughThePagesChannel) {
  // The extra `ignored` argument must not change the answer. The home folder is fresh, so the
  // answer equals the default settings' reply.
  auto got = post("get_settings", {{"ignored", true}});
  ASSERT_TRUE(got.contains("ok")) << got;
  EXPECT_EQ(got["ok"], Json::parse(settings::respond_settings(settings::Settings{})));
}

TEST_F(WindowTest, UnknownCommandsAndBadArgumentsFailWithTheShellsErrors) {
  auto unknown = post("get_setting");
  EXPECT_EQ(unknown, Json({{"error", "command `get_setting` not found"}}));
  // `range` is given a number where a string is expected, so the shell rejects the arguments
  // before the command runs.
  auto bad = post("history", {{"range", 5}});
  ASSERT_TRUE(bad.contains("error")) << bad;
  auto text = bad["error"].get<std::string>();
  EXPECT_TRUE(text.starts_with("invalid args `range` for command `history`: ")) << text;
  EXPECT_NE(text.find("expected a string"), std::string::npos) << text;
  // A bare string instead of a {cmd, args} object must be rejected by the channel itself. The page
  // sees that as a thrown error, not as an answer.
  auto not_a_message = session_->run(
      "try { await window.webkit.messageHandlers.vexmoor.postMessage('get_settings');"
      " return 'answered'; } catch (e) { return e.message; }");
  EXPECT_NE(not_a_message.get<std::string>().find("invalid message"), std::string::npos);
}

TEST_F(WindowTest, OperationsOutsideTheGrantAreRefusedAndChangeNothing) {
  auto before = session_->command("GET", "/window/rect");
  auto title = session_->run("return document.title;");
  // Each operation is outside the grant. The assert stops at the first one that answers without an
  // error, and names it.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"shell:window.set_size", {{"width", 1000}, {"height", 700}}},
           {"shell:window.set_position", {{"x", 0}, {"y", 0}}},
           {"shell:window.set_title", {{"title", "changed"}}},
           {"shell:window.set_fullscreen", {{"value", true}}},
           {"shell:window.set_decorations", {{"value", true}}},
           {"shell:dialog.save", Json::object()},
           {"shell:dialog.confirm", {{"message", "sure?"}}},
           {"shell:app.version", Json::object()},
       }) {
    auto got = post(name, args);
    ASSERT_TRUE(got.contains("error")) << name << ": " << got;
    EXPECT_NE(got["error"].get<std::string>().find("not allowed"), std::string::npos) << got;
  }
  // The window's rectangle and title are compared as a whole, so a refused call that still
  // resized, moved or retitled the window fails here.
  EXPECT_EQ(session_->command("GET", "/window/rect"), before);
  EXPECT_EQ(session_->run("return document.title;"), title);
}

#ifdef VX_HAVE_XTEST
// Real pointer input through the X server's test extension.
class Pointer {
 public:
  // The connection opens on construction. `ok()` says whether the display could be reached.
  explicit Pointer(const std::string& display) : x_(display) {}
  bool ok() const { return x_.ok(); }
  void move(int x, int y) {
    // Screen -1 means the current screen, and the coordinates are absolute screen pixels.
    XTestFakeMotionEvent(x_.get(), -1, x, y, CurrentTime);
    settle();
  }
  void button(bool down) {
    // Button 1 is the left button.
    XTestFakeButtonEvent(x_.get(), 1, down ? True : False, CurrentTime);
    settle();
  }
  // Presses at (x, y), moves by (dx, dy) in steps and lets go.
  void drag(int x, int y, int dx, int dy) {
    move(x, y);
    button(true);
    // Ten integer steps end exactly on the target. With dx 80 the pointer goes 8, 16, and so on up
    // to 80, since the last step is dx * 10 / 10.
    for (int i = 1; i <= 10; ++i) move(x + dx * i / 10, y + dy * i / 10);
    button(false);
  }

 private:
  // Each event is flushed and followed by a pause, so the server and the page see separate moves
  // and presses rather than one burst.
  void settle() {
    XFlush(x_.get());
    std::this_thread::sleep_for(40ms);
  }
  XConnection x_;
};

TEST_F(WindowTest, TheDragAreaMovesTheWindowButItsCaptionAndButtonsDoNot) {
  Pointer pointer(rig_->xvfb().display());
  ASSERT_TRUE(pointer.ok());
  // Where the page sits on the screen.
  auto rect = session_->command("GET", "/window/rect");
  // The pointer is first placed 500 by 300 pixels into the window, which lies inside the page, so
  // the page can report where it saw it.
  const auto origin = page_origin_on_screen(
      *session_, [&](int x, int y) { pointer.move(x, y); }, rect["x"].get<int>() + 500,
      rect["y"].get<int>() + 300);
  ASSERT_TRUE(origin) << "the page saw no pointer";
  const auto [page_x, page_y] = *origin;

  // Giving the caption text lets it take up room. The wait of one frame plus 50 ms lets layout
  // catch up before the boxes are measured.
  auto boxes = session_->run(R"JS(
    const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect();
                           return [r.left, r.top, r.width, r.height]; };
    document.querySelector('#title').textContent = 'Caption';
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
    return {drag: box('[data-drag-region]'), caption: box('#title'), button: box('#win-max')};
  )JS");
  // Adds the page's screen origin to a box's centre in page coordinates, giving the screen point
  // to press.
  auto centre = [&](const Json& b) {
    return std::pair{page_x + static_cast<int>(b[0].get<double>() + b[2].get<double>() / 2),
                     page_y + static_cast<int>(b[1].get<double>() + b[3].get<double>() / 2)};
  };
  auto position = [&] {
    auto r = session_->command("GET", "/window/rect");
    return std::pair{r["x"].get<int>(), r["y"].get<int>()};
  };

  // A press on the caption or on a button leaves the window where it is.
  auto before = position();
  auto [cx, cy] = centre(boxes["caption"]);
  pointer.drag(cx, cy, 80, 50);
  // The caption and the button are checked right away, without polling, because nothing should
  // move there.
  EXPECT_EQ(position(), before) << "the caption moved the window";
  auto [bx, by] = centre(boxes["button"]);
  pointer.drag(bx, by, 80, 50);
  EXPECT_EQ(position(), before) << "a title-bar button moved the window";

  // A press on the drag area itself moves it with the pointer; the area's
  // right part is free of the caption.
  const auto& d = boxes["drag"];
  // Three quarters of the way across the drag area lies right of the caption, so the press lands
  // on the bare area.
  int dx = page_x + static_cast<int>(d[0].get<double>() + d[2].get<double>() * 0.75);
  int dy = page_y + static_cast<int>(d[1].get<double>() + d[3].get<double>() / 2);
  pointer.drag(dx, dy, 80, 50);
  const std::pair moved{before.first + 80, before.second + 50};
  // The move is polled for up to 100 times 50 ms, that is 5 s, because the window settles
  // asynchronously.
  for (int i = 0; i < 100 && position() != moved; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(position(), moved);
}

// Presses Escape on the focused window through XTest.
void press_escape(const std::string& display) {
  // A connection of its own is used. The flush at the end sends both key events before it goes
  // away.
  XConnection x(display);
  ASSERT_TRUE(x.ok());
  KeyCode code = XKeysymToKeycode(x.get(), XK_Escape);
  XTestFakeKeyEvent(x.get(), code, True, CurrentTime);
  XTestFakeKeyEvent(x.get(), code, False, CurrentTime);
  XFlush(x.get());
}

// Typing a path into the chooser is not reliable under test (its completion
// inserts text while keys arrive); cancelling checks the dialog's round trip.
TEST_F(WindowTest, TheOpenDialogAnswersNullWhenCancelled) {
  // Without a window manager, keyboard focus follows the pointer.
  Pointer pointer(rig_->xvfb().display());
  auto rect = session_->command("GET", "/window/rect");
  // Keyboard input goes to the window under the pointer: the dialog opens
  // over the middle of the main window.
  pointer.move(rect["x"].get<int>() + 590, rect["y"].get<int>() + 390);

  // The script does not await the answer. It records the outcome in `__vxDialog` so the test can
  // poll for it while the dialog is open.
  session_->run(R"JS(
    window.__vxDialog = undefined;
    window.webkit.messageHandlers.vexmoor.postMessage(
        {cmd: 'shell:dialog.open', args: {title: 'Choose a sound'}})
      .then((v) => { window.__vxDialog = {ok: v}; },
            (e) => { window.__vxDialog = {error: e.message}; });
  )JS");
  // After 1.5 s the promise must still be pending: the dialog waits for the user instead of
  // answering straight away.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(session_->run("return window.__vxDialog ?? null;"), nullptr) << "answered while open";
  press_escape(rig_->xvfb().display());
  Json got;
  // Polled for up to 5 s after Escape. A cancelled dialog resolves with null, giving {ok: null}.
  for (int i = 0; i < 100 && got.is_null(); ++i) {
    std::this_thread::sleep_for(50ms);
    got = session_->run("return window.__vxDialog ?? null;");
  }
  EXPECT_EQ(got, Json({{"ok", nullptr}}));
}

// One line's value from the desktop entry that the build writes for install.
std::string desktop_entry_value(const std::string& key) {
  // An unreadable file and a missing key both give an empty string, which the test below rejects.
  std::ifstream in(VX_DESKTOP_ENTRY);
  std::string line;
  while (std::getline(in, line)) {
    // Matching "key=" keeps a key from matching a longer key it is a prefix of. For example,
    // "Icon=x" with key "Icon" gives "x".
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

// The (instance, class) pairs of WM_CLASS on the mapped top-level windows of
// process `pid`.
std::vector<std::pair<std::string, std::string>> window_classes(const std::string& display,
                                                                pid_t pid) {
  // Only direct children of the root are examined. No window manager runs in this rig, so there
  // are no frames for windows to be reparented into.
  std::vector<std::pair<std::string, std::string>> out;
  XConnection x(display);
  if (!x.ok()) return out;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x.get(), DefaultRootWindow(x.get()), &root, &parent, &children, &count)) {
    // Any of them may go while it is asked about: a failed request counts it
    // as not there.
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(x.get(), children[i], &attrs) || attrs.map_state != IsViewable) {
        continue;
      }
      // Exactly one _NET_WM_PID value equal to `pid` is required. Windows without the property, or
      // belonging to other processes, are skipped.
      auto owner = long_property(x, children[i], "_NET_WM_PID", XA_CARDINAL, 1);
      if (owner.size() != 1 || static_cast<pid_t>(owner[0]) != pid) continue;
      XClassHint hint{};
      if (XGetClassHint(x.get(), children[i], &hint)) {
        // A missing instance or class becomes an empty string, and both strings are freed with X's
        // allocator.
        out.emplace_back(hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
    }
  }
  if (children) XFree(children);
  return out;
}

// A desktop groups a window under the launcher whose StartupWMClass is the
// window's class, and shows the launcher's Icon for it.
TEST_F(WindowTest, TheWindowsClassIsTheDesktopEntrysStartupWMClass) {
  // The class is compared to the entry's Icon too, so the window, the launcher and its icon all
  // share one name.
  const auto wm_class = desktop_entry_value("StartupWMClass");
  ASSERT_FALSE(wm_class.empty()) << "no StartupWMClass in " << VX_DESKTOP_ENTRY;
  EXPECT_EQ(desktop_entry_value("Icon"), wm_class);
  auto classes = window_classes(rig_->xvfb().display(), session_->app_pid());
  // Exactly one mapped window must match, with both the instance and the class equal to the
  // entry's value.
  ASSERT_EQ(classes.size(), 1u) << "the program shows one window";
  EXPECT_EQ(classes[0], std::pair(wm_class, wm_class));
}
#endif

TEST_F(WindowTest, TheWindowCannotBeMadeSmallerThanItsMinimum) {
  auto size = [] {
    auto r = session_->command("GET", "/window/rect");
    return std::pair{r["width"].get<int>(), r["height"].get<int>()};
  };
  // The window starts at its default size of 1180 by 780.
  EXPECT_EQ(size(), std::pair(1180, 780));
  struct Case {
    int width, height, want_width, want_height;
  };
  // Sizes below the minimum are clamped per axis to 940 by 640: a width of 1000 is kept while a
  // height of 300 becomes 640. The last case restores the default so later cases see it.
  for (const auto& c : std::vector<Case>{{500, 400, 940, 640},
                                         {1000, 300, 1000, 640},
                                         {1300, 900, 1300, 900},
                                         {1180, 780, 1180, 780}}) {
    session_->command("POST", "/window/rect", {{"width", c.width}, {"height", c.height}});
    // The window settles asynchronously on a busy machine.
    auto want = std::pair(c.want_width, c.want_height);
    for (int i = 0; i < 40 && size() != want; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(size(), want) << c.width << "x" << c.height;
  }
  // No title bar of the system's takes room from the page.
  Json inner;
  // With no system title bar, the page's inner size settles to exactly the window's size.
  for (int i = 0; i < 40 && inner != Json({1180, 780}); ++i) {
    inner = session_->run("return [innerWidth, innerHeight];");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(inner, Json({1180, 780}));
}

TEST_F(WindowTest, AlwaysOnTopIsGranted) {
  EXPECT_EQ(post("shell:window.is_always_on_top"), Json({{"ok", false}}));
  EXPECT_EQ(post("shell:window.set_always_on_top", {{"value", true}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(post("shell:window.is_always_on_top"), Json({{"ok", true}}));
  // A value that is not a boolean is refused and leaves the earlier state untouched. The final
  // call restores false for the shared window.
  auto bad = post("shell:window.set_always_on_top", {{"value", "yes"}});
  EXPECT_TRUE(bad.contains("error")) << bad;
  EXPECT_EQ(post("shell:window.is_always_on_top"), Json({{"ok", true}}));
  EXPECT_EQ(post("shell:window.set_always_on_top", {{"value", false}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(post("shell:window.is_always_on_top"), Json({{"ok", false}}));
}

TEST_F(WindowTest, EventsFromAnotherThreadReachOnlyListenedNames) {
  auto got = session_->run(R"JS(
    const post = (cmd, args) => window.webkit.messageHandlers.vexmoor.postMessage({cmd, args});
    const seen = [];
    const original = window.__vexmoorEvent;
    const last = new Promise((resolve) => {
      window.__vexmoorEvent = (name, payload) => {
        seen.push([name, payload]);
        if (name === 'vx://test-end') resolve();
      };
    });
    await post('shell:event.listen', {event: 'vx://test'});
    await post('shell:event.listen', {event: 'vx://test-end'});
    await post('test_emit', {event: 'vx://other', payload: 1});
    await post('test_emit', {event: 'vx://test', payload: {text: 'a "quoted" </script>', n: [1, 2]}});
    await post('shell:event.unlisten', {event: 'vx://test'});
    await post('test_emit', {event: 'vx://test', payload: 'after unlisten'});
    await post('test_emit', {event: 'vx://test-end', payload: null});
    await last;
    window.__vexmoorEvent = original;
    await post('shell:event.unlisten', {event: 'vx://test-end'});
    return seen;
  )JS");
  // The quoted text with a closing script tag must arrive intact. The end event, emitted last,
  // resolves the wait and carries null.
  EXPECT_EQ(got, Json::parse(R"([["vx://test", {"text": "a \"quoted\" </script>", "n": [1, 2]}],
                                 ["vx://test-end", null]])"));
}

TEST_F(WindowTest, TheTitleBarShowsTheInkColour) {
  // What the X server shows, not what the engine would render on request.
  auto shot = home_->path() / "screen.png";
  // Passing an empty change set to `environment_with` keeps this process's environment unchanged.
  Child import({"/usr/bin/import", "-display", rig_->xvfb().display(), "-window", "root",
                "png:" + shot.string()},
               environment_with({}));
  ASSERT_EQ(import.wait(kSafetyNet), 0) << "ImageMagick's import (package imagemagick) failed";
  std::ifstream in(shot, std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), {});

  auto rect = session_->command("GET", "/window/rect");
  EXPECT_EQ(rect["width"], 1180);
  EXPECT_EQ(rect["height"], 780);
  // The title bar runs along the window's top edge: sample it right of the
  // sidebar, just below the frame.
  const int left = rect["x"].get<int>(), top = rect["y"].get<int>();
  // 600 and 900 pixels in lie right of the 236-pixel sidebar. 16 and 30 pixels down lie inside the
  // 44-pixel title bar that the layout case checks.
  for (auto [x, y] : {std::pair{left + 600, top + 16}, std::pair{left + 900, top + 30}}) {
    auto px = pixel_at(png, x, y);
    ASSERT_TRUE(px);
    // 0x1c, 0x12, 0x10 is the rgb(28, 18, 16) that the layout case reads from the style, with up
    // to 2 of drift per channel.
    EXPECT_NEAR(px->r, 0x1c, 2) << x << "," << y;
    EXPECT_NEAR(px->g, 0x12, 2) << x << "," << y;
    EXPECT_NEAR(px->b, 0x10, 2) << x << "," << y;
  }
}

// The product binary itself, started directly.
struct ExitCodeCase {
  // Names the case in failure messages.
  std::string what;
  bool with_display;
  // Points the data folder at a plain file, so the folder cannot be created.
  bool blocked_data_folder;
  bool with_audio;
  // The exit code the program must end with.
  int code;
  // Fragments that must each appear somewhere in the program's error output.
  std::vector<std::string> stderr_lines;
};

// This case starts its own servers instead of the suite's rig, and gives the speakers sink the
// program's audio needs.
TEST(ProductExit, StartUpFailuresEndWith101) {
  Xvfb xvfb;
  if (!xvfb.started()) VX_UNAVAILABLE(xvfb.error());
  PulseServer pulse;
  if (!pulse.started()) VX_UNAVAILABLE(pulse.skip_reason());
  pulse.add_null_sink("speakers", "Speakers");
  for (const auto& c : std::vector<ExitCodeCase>{
           {"no display",
            false,
            false,
            true,
            101,
            {"Vexmoor failed to start: cannot open display"}},
           {"data folder blocked by a file",
            true,
            true,
            true,
            101,
            {"error while running setup hook: No writable app-data folder: ",
             "/file/com.corvane.vexmoor cannot be created: a file stands where a folder should "
             "be\n"}},
           {"no audio server",
            true,
            false,
            false,
            101,
            {"[beep] No audio output device available for the beep\n",
             "error while running setup hook: Vexmoor needs an audio output device to beep. No "
             "audio output device available for the beep\n"}},
       }) {
    TempFolder home;
    // The file stands where the blocked case's data folder should be created.
    std::ofstream(home.path() / "file") << "x";
    auto err = home.path() / "stderr.txt";
    // An empty value removes the variable. The no-display case therefore has no DISPLAY, and
    // WAYLAND_DISPLAY is always removed. The no-audio case points PULSE_SERVER at a socket that is
    // never created.
    Child app({VX_PRODUCT_BINARY},
              environment_with(
                  {{"DISPLAY", c.with_display ? xvfb.display() : ""},
                   {"WAYLAND_DISPLAY", ""},
                   {"HOME", home.path().string()},
                   {"XDG_DATA_HOME", c.blocked_data_folder ? (home.path() / "file").string()
                                                           : (home.path() / "data").string()},
                   {"XDG_RUNTIME_DIR", home.path().string()},
                   {"PULSE_SERVER",
                    c.with_audio ? pulse.address() : "unix:" + (home.path() / "none").string()},
                   {"NO_AT_BRIDGE", "1"}}),
              {}, err);
    // The verdict is the exit code and what it said; how long a busy
    // machine takes to get there is not.
    auto code = app.wait(kSafetyNet);
    // The output is read before the assert, so that even a timeout reports what the program said.
    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_TRUE(code) << c.what << ": still running after " << kSafetyNet.count()
                      << " s; it said: " << text;
    EXPECT_EQ(*code, c.code) << c.what << ": " << text;
    for (const auto& line : c.stderr_lines) {
      EXPECT_NE(text.find(line), std::string::npos) << c.what << ": " << text;
    }
    // Nothing but the program's own words: no complaint of a library it
    // misused on the way out.
    for (const char* complaint : {"-CRITICAL **", "-WARNING **"}) {
      // These markers come from GLib's log format for critical and warning messages.
      EXPECT_EQ(text.find(complaint), std::string::npos) << c.what << ": " << text;
    }
  }
}

}  // namespace
}  // namespace vx::testing
