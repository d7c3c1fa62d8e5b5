// A long random walk through the real program: the automation build driven by
// WebKitWebDriver under Xvfb with openbox, a private PulseAudio server whose
// microphone speaks, and a generated speech model in the data folder. It
// clicks every control of every screen with real pointer input, opens the
// selects' pop-ups, accepts and cancels the file dialog, runs listening
// sessions with speech and stops them, and moves, maximises, minimises and
// resizes the window. Every command the page sends must answer within the
// limit and the program's processes must stay up; a crash leaves a core file
// (and its backtrace) in the work folder.
//
//   vexmoor_soak --binary PATH --seconds N --work DIR [--seed N] [--limit-ms N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/desktop.h"
#include "app/webdriver.h"
#include "model/model.h"
#include "settings/settings.h"
#include "support/pulse_server.h"

namespace vx::session::testing {
// Called by Soak::install_model only when the Tiny model is not already in the data folder, so the
// repeated calls before each listening session leave an installed model alone.
void install_scripted_model(const std::filesystem::path& data_folder, settings::ModelSize size);
}  // namespace vx::session::testing

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Settings filled by main from the command line; seed feeds rng_, so a run can be repeated with
// --seed, and limit_ms is the answer time past which a command counts as late, both in the page
// script and in heartbeat.
struct Options {
  std::string binary;
  double seconds = 120;
  fs::path work;
  unsigned seed = 0;
  int limit_ms = 2000;
};

// Thrown for anything that ends the walk; run catches it with every other std::exception, prints
// the last steps, runs diagnose and returns 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// handle_dialog waits until this is the active window's title before pressing any key, and names
// it again when the dialog gives no answer.
constexpr const char* kDialogTitle = "Choose a sound";
// restore_window and bring_back find the program's own window by this title in the window
// manager's list.
constexpr const char* kWindowTitle = "Vexmoor";

// Wraps the page's channel so that every command's answer time is measured
// in the page, and records where the pointer is.
std::string instrument_script(int limit_ms) {
  // Returns false without wrapping again when window.__vxSoak already exists, so instrument notes
  // only a fresh install. Each postMessage gets a sequence id and stays in pending until its
  // promise settles, which lets kReportScript see commands still unanswered. Answers to
  // shell:dialog.open are kept out of worst and slow, since they wait for the dialog. Example:
  // with a limit of 2000, a command settling after 2350 ms is pushed to slow as [cmd, 2350].
  return R"JS(
    if (window.__vxSoak) return false;
    const limit = )JS" +
         std::to_string(limit_ms) + R"JS(;
    const handler = window.webkit.messageHandlers.vexmoor;
    const post = handler.postMessage.bind(handler);
    const s = {seq: 0, pending: new Map(), slow: [], answered: 0, worst: 0, worstCmd: '',
               pointer: null, dialogAnswer: undefined, errors: []};
    handler.postMessage = (message) => {
      const id = ++s.seq;
      const cmd = message && message.cmd;
      const t0 = performance.now();
      s.pending.set(id, {cmd, t0});
      const settle = () => {
        const dt = performance.now() - t0;
        s.pending.delete(id);
        s.answered++;
        if (cmd === 'shell:dialog.open') return;
        if (dt > s.worst) { s.worst = dt; s.worstCmd = cmd; }
        if (dt > limit) s.slow.push([cmd, Math.round(dt)]);
      };
      const answer = post(message);
      answer.then((v) => { if (cmd === 'shell:dialog.open') s.dialogAnswer = {ok: v}; settle(); },
                  (e) => { if (cmd === 'shell:dialog.open') s.dialogAnswer = {error: String(e)}; settle(); });
      return answer;
    };
    document.addEventListener('mousemove', (e) => { s.pointer = [e.clientX, e.clientY]; }, true);
    window.addEventListener('error', (e) => s.errors.push(String(e.message)));
    window.__vxSoak = s;
    return true;
  )JS";
}

// Returns null once the page has lost __vxSoak, which check_health takes as a reload. splice(0)
// empties slow and errors, so each entry is reported once, while answered and worst keep growing.
// A pending dialog open sets dialog instead of counting as late.
constexpr const char* kReportScript = R"JS(
  const s = window.__vxSoak;
  if (!s) return null;
  const now = performance.now();
  const late = [];
  let dialog = false;
  for (const {cmd, t0} of s.pending.values()) {
    if (cmd === 'shell:dialog.open') { dialog = true; continue; }
    late.push([cmd, Math.round(now - t0)]);
  }
  const slow = s.slow.splice(0);
  const errors = s.errors.splice(0);
  return {late, slow, errors, dialog, answered: s.answered, worst: Math.round(s.worst),
          worstCmd: s.worstCmd};
)JS";

// Picks one control of what is on screen (the page's own dialog when one is
// open), scrolls it into view and describes it. {{R}} is a number in [0, 1).
constexpr const char* kPickScript = R"JS(
  const r = {{R}};
  const scope = document.querySelector('.dialog-backdrop .dialog') || document;
  const usable = (e) => {
    const b = e.getBoundingClientRect();
    if (b.width < 2 || b.height < 2 || e.disabled) return false;
    const st = getComputedStyle(e);
    if (st.visibility === 'hidden' || st.display === 'none') return false;
    // Closing the window ends the run; a download would leave the machine.
    if (e.id === 'win-close' || /^Download/.test(e.textContent.trim())) return false;
    return true;
  };
  const all = [...scope.querySelectorAll({{SELECTOR}})].filter(usable);
  if (all.length === 0) return null;
  const e = all[Math.min(all.length - 1, Math.floor(r * all.length))];
  e.scrollIntoView({block: 'center', inline: 'nearest'});
  await new Promise((done) => setTimeout(done, 40));
  const b = e.getBoundingClientRect();
  return {tag: e.tagName.toLowerCase(), type: e.type || '', id: e.id,
          text: e.textContent.trim().slice(0, 30), custom: e.classList.contains('sound') &&
          e === [...document.querySelectorAll('.sound')].pop(),
          box: [b.left, b.top, b.width, b.height], count: all.length};
)JS";

// The next search starts after the inserted text, so a replacement that itself contains `from` is
// not expanded again; "a{{R}}b{{R}}" with "0.5" becomes "a0.5b0.5".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Speech as 16 kHz mono 16-bit samples with silence after it.
std::vector<char> speech(const fs::path& folder, const std::string& name,
                         const std::string& words) {
  // Both file names come from `name`, so the clips prepare makes as clip0 to clip3 do not
  // overwrite each other.
  const auto wav = (folder / (name + ".wav")).string();
  const auto raw = (folder / (name + ".raw")).string();
  auto said = run_command({"espeak-ng", "-w", wav, words});
  if (said.exit_code != 0) throw Failure("espeak-ng failed: " + said.output);
  // Converts to raw signed 16-bit, 16 kHz mono, the format of the "desk" pipe source, with 0.3 s
  // of silence before the words and 1.5 s after them.
  auto converted = run_command({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e",
                                "signed-integer", "-t", "raw", raw, "pad", "0.3", "1.5"});
  if (converted.exit_code != 0) throw Failure("sox failed: " + converted.output);
  // The whole raw file becomes one clip, which Microphone writes byte for byte into the FIFO.
  std::ifstream in(raw, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The state letter follows the last ')' and one space, and the last ')' is searched because the
// name in parentheses may itself hold ')' or spaces; "4242 (name) S 1 ..." gives 'S'. A vanished
// process leaves an empty string, npos and false, and zombie 'Z' or dead 'X' count as gone.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// First line of /proc/PID/comm, empty once the process is gone; used only in logs and failure
// messages.
std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Writes clips of speech into the microphone's FIFO from its own thread, so
// that a full pipe never holds up the walk.
class Microphone {
 public:
  // The writer thread starts in the initialiser list, and thread_ is the last member, so fifo_,
  // the mutex, the condition and the queue already exist when run begins.
  explicit Microphone(std::string fifo) : fifo_(std::move(fifo)), thread_([this] { run(); }) {}
  // Sets stop_ under the lock, wakes run and joins it; a clip still queued or half written is
  // dropped, because run checks stop_ before each poll.
  ~Microphone() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Returns at once; run writes the clips in the order they were queued.
  void say(std::vector<char> clip) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(clip));
    }
    wake_.notify_all();
  }

 private:
  void run() {
    int fd = -1;
    while (true) {
      std::vector<char> clip;
      {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and a say that came before the wait began.
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) break;
        clip = std::move(queue_.front());
        queue_.pop_front();
      }
      // The FIFO is opened at the first clip and kept open. With O_NONBLOCK, opening for writing
      // fails while no reader holds the pipe; the clip is then skipped and the next clip tries the
      // open again.
      if (fd < 0) fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      std::size_t sent = 0;
      while (fd >= 0 && sent < clip.size()) {
        {
          std::lock_guard lock(mutex_);
          // Checked on every round so that the destructor's join never waits for a full pipe to
          // drain.
          if (stop_) break;
        }
        pollfd p{fd, POLLOUT, 0};
        // Waits at most 100 ms for room in the pipe; a timeout goes back to the stop check.
        if (poll(&p, 1, 100) <= 0) continue;
        auto n = write(fd, clip.data() + sent, clip.size() - sent);
        // A partial write moves sent forward and the rest follows after the next poll; a failed
        // write leaves sent as it was.
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
    }
    if (fd >= 0) close(fd);
  }

  std::string fifo_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<char>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Drives the walk: run starts a watchdog, prepare builds the files, start_program brings up the
// servers and the program, then act repeats until opt_.seconds have passed, each step ending in
// check_health.
class Soak {
 public:
  // opt_ is the first member, so it is set before rng_, home_ and steps_ read it.
  explicit Soak(Options options)
      : opt_(std::move(options)), rng_(opt_.seed), home_(opt_.work / "home") {}

  int run();

 private:
  void prepare();
  // Safe to call before every session; the scripted model is only written when the check finds it
  // missing.
  void install_model() {
    if (!model::is_model_installed(data_, settings::ModelSize::Tiny)) {
      session::testing::install_scripted_model(data_, settings::ModelSize::Tiny);
    }
  }
  void start_program();
  void instrument();
  void check_health(const std::string& after);
  void heartbeat();
  Json report();
  // Cancels or accepts the open file dialog; `file` names the sound to
  // choose, at random when empty.
  void handle_dialog(const std::string& file = {});
  void restore_window();
  void bring_back();

  // Page coordinates to screen coordinates.
  std::pair<int, int> screen_point(double x, double y);
  void calibrate();
  Json pick(const std::string& selector);
  void click_box(const Json& box);

  void act();
  void act_on_control(const std::string& selector);
  void act_navigate();
  void act_listen();
  void act_custom_sound();
  void act_window();
  void act_idle();
  void act_reported_steps();

  // chance(0.4) is true about 40% of the time; between is inclusive at both ends, so between(0, 3)
  // yields 0, 1, 2 or 3.
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Counts the label for the final summary, writes a time-stamped line to steps.log and keeps the
  // last 40 lines in trail_ for a failure's report.
  void note(const std::string& what) {
    ++counts_[what];
    // Wall-clock time, to match the program's own log lines.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld ", local.tm_hour, local.tm_min,
                  local.tm_sec, now.tv_nsec / 1000000);
    trail_.push_back(stamp + what);
    // std::endl flushes, so steps.log holds every step even when the watchdog ends the process
    // with _exit.
    steps_ << trail_.back() << std::endl;
    if (trail_.size() > 40) trail_.pop_front();
  }
  void log(const std::string& text) {
    // Seconds since began_, which is set when the Soak is built.
    auto s = std::chrono::duration<double>(Clock::now() - began_).count();
    std::fprintf(stderr, "[soak %7.1fs] %s\n", s, text.c_str());
  }
  // Stores steady-clock ticks in an atomic that the watchdog thread in run reads; a gap of more
  // than 150 s ends the run as a hang.
  void progress() { last_progress_.store(Clock::now().time_since_epoch().count()); }
  void diagnose();
  std::string app_log_tail();

  Options opt_;
  std::mt19937 rng_;
  fs::path home_;
  // Set in prepare; the model, settings.json and install_model all use this folder.
  fs::path data_;
  fs::path sounds_;
  // Raw speech clips made in prepare, picked at random in act_listen.
  std::vector<std::vector<char>> clips_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<WindowManager> wm_;
  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<Microphone> mic_;
  std::unique_ptr<WebDriverSession> session_;
  std::unique_ptr<XInput> input_;
  std::unique_ptr<Desktop> desktop_;
  // Captured once in start_program; check_health requires each of these pids to stay alive.
  std::vector<pid_t> processes_;
  // Window rect at the last successful calibrate; offset_ is valid only while the window keeps
  // this rect.
  Json rect_;
  // Screen coordinates minus page coordinates, added to every page point before a click.
  std::pair<int, int> offset_{0, 0};
  std::map<std::string, int> counts_;
  // Commands that answered after the limit, with their times in ms.
  std::vector<std::pair<std::string, int>> late_;
  std::deque<std::string> trail_;
  std::ofstream steps_{
      opt_.work /
      "steps.log"};  // every step, with its time  // the last steps, for a failure's report
  // worst_ms_, worst_cmd_ and answered_ copy the page's running totals from each report.
  int worst_ms_ = 0;
  std::string worst_cmd_;
  int answered_ = 0;
  Clock::time_point began_ = Clock::now();
  // Atomic because the watchdog thread reads it while the walk writes it.
  std::atomic<Clock::rep> last_progress_{Clock::now().time_since_epoch().count()};
};

void Soak::prepare() {
  fs::create_directories(home_);
  data_ = home_ / "data" / "com.corvane.vexmoor";
  fs::create_directories(data_);
  install_model();
  // Selects the tiny model that install_model has just put in place.
  std::ofstream(data_ / "settings.json") << R"({"model": "tiny"})";

  // Sounds for the file dialog, in a folder whose path types on any layout.
  sounds_ = fs::path("/tmp") / ("vxsoak" + std::to_string(getpid()));
  fs::create_directories(sounds_);
  auto tone = run_command({"sox", "-n", "-r", "44100", "-c", "1", (sounds_ / "good.wav").string(),
                           "synth", "0.3", "sine", "880"});
  if (tone.exit_code != 0) throw Failure("sox failed: " + tone.output);
  run_command({"sox", "-n", "-r", "22050", "-c", "2", (sounds_ / "long.wav").string(), "synth", "4",
               "pinknoise"});
  // A RIFF header followed by text, so it looks like a sound but cannot be read as one.
  std::ofstream(sounds_ / "bad.wav") << "RIFF....WAVEnot really a sound at all";
  std::ofstream(sounds_ / "empty.wav");
  // A folder with a sound's name: typing its path opens the folder, the dialog stays open, and
  // handle_dialog has to escape.
  fs::create_directories(sounds_ / "folder.wav");

  fs::path speech_folder = opt_.work / "speech";
  fs::create_directories(speech_folder);
  // Four clips, clip0 to clip3, in the order of these phrases.
  int i = 0;
  for (const char* words : {"well damn it", "oh shit, that hurt", "what the hell is this",
                            "good morning everyone, let us begin"}) {
    clips_.push_back(speech(speech_folder, "clip" + std::to_string(i++), words));
  }
}

// Order matters: the X server before the window manager, and the PulseAudio devices before the
// program, so the program starts with its sources and sink already there.
void Soak::start_program() {
  xvfb_ = std::make_unique<Xvfb>();
  if (!xvfb_->started()) throw Failure("no X server: " + xvfb_->error());
  wm_ = std::make_unique<WindowManager>(xvfb_->display(), opt_.work / "wm");
  if (!wm_->started()) throw Failure(wm_->error());
  pulse_ = std::make_unique<PulseServer>();
  if (!pulse_->started()) throw Failure("no PulseAudio server: " + pulse_->skip_reason());
  pulse_->add_null_sink("speakers", "Speakers");
  pulse_->set_default_sink("speakers");
  // The desk source takes 16 kHz mono s16le, the clips' format; the USB source gives the input
  // device select a second choice.
  auto fifo = pulse_->add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
  pulse_->add_pipe_source("usb", "USB Headset", 48000, 2, "s16le");
  pulse_->set_default_source("desk");
  // The Microphone writes into the FIFO that the desk source reads.
  mic_ = std::make_unique<Microphone>(fifo);

  auto env = app_environment(home_, xvfb_->display(), pulse_->address());
  // GTK's own settings (the file dialog's) stay in memory: there is no
  // session bus here.
  if (!std::getenv("GSETTINGS_BACKEND")) env["GSETTINGS_BACKEND"] = "memory";
  log("the program's error output goes to " + (opt_.work / "program.log").string() +
      ", the steps to " + (opt_.work / "steps.log").string());
  session_ = std::make_unique<WebDriverSession>(opt_.binary, env, opt_.work / "program.log");
  if (!session_->started()) throw Failure("no WebDriver session: " + session_->error());
  session_->wait_for_page();
  // A command stuck behind a slow one is a late answer, reported as such;
  // only a much longer silence counts as a hang.
  session_->command("POST", "/timeouts", {{"script", 90000}});
  input_ = std::make_unique<XInput>(xvfb_->display());
  desktop_ = std::make_unique<Desktop>(xvfb_->display());
  if (!input_->ok() || !desktop_->ok()) throw Failure("cannot open the display for input");
  // Only the processes present now are watched; one started later is not checked.
  processes_ = session_->app_processes();
  std::string names;
  for (pid_t p : processes_) names += " " + std::to_string(p) + ":" + process_name(p);
  log("program up, processes" + names);
  // Installed before the first step so that every command of the walk is measured.
  instrument();
}

void Soak::instrument() {
  // The script returns true only when it has just installed itself, so a note marks each fresh
  // instrumentation.
  if (session_->run(instrument_script(opt_.limit_ms)) == true) note("page instrumented");
}

Json Soak::report() {
  return session_->run(kReportScript);
}

// Checks in order: each process, the window manager, a heartbeat, then the page's report; the
// first problem throws a Failure naming `after`.
void Soak::check_health(const std::string& after) {
  for (pid_t p : processes_) {
    if (!alive(p)) {
      throw Failure("process " + std::to_string(p) + " (" + process_name(p) + ") died after " +
                    after);
    }
  }
  if (!wm_->running()) throw Failure("the window manager ended after " + after);
  heartbeat();
  auto r = report();
  // A null report means the page lost __vxSoak in a reload; the script is installed again and this
  // round's counters are skipped.
  if (r.is_null()) {
    note("page reloaded");
    instrument();
    return;
  }
  // Assigned, not added, since the page's count is already cumulative.
  answered_ = r["answered"].get<int>();
  if (r["worst"].get<int>() > worst_ms_) {
    worst_ms_ = r["worst"].get<int>();
    worst_cmd_ = r["worstCmd"].get<std::string>();
  }
  for (const auto& e : r["errors"]) log("page error: " + e.get<std::string>());
  // A late answer is a failure of the run, but the walk goes on looking
  // for crashes; a command that never answers is a hang.
  std::map<std::string, int> slowest;
  for (const auto& l : r["slow"]) {
    late_.emplace_back(l[0].get<std::string>(), l[1].get<int>());
    auto& worst = slowest[l[0].get<std::string>()];
    worst = std::max(worst, l[1].get<int>());
  }
  if (!slowest.empty()) {
    std::string text;
    for (const auto& [cmd, ms] : slowest) text += " " + cmd + " " + std::to_string(ms) + " ms";
    log("late answers after " + after + ":" + text);
  }
  // These are commands still pending; one waiting over 80000 ms, as in [cmd, 85000], counts as a
  // hang and ends the run.
  for (const auto& l : r["late"]) {
    if (l[1].get<int>() > 80000)
      throw Failure("no answer after " + after + ": " + r["late"].dump());
  }
  // The page is waiting on the file dialog, so it is handled now, before the next step clicks
  // elsewhere.
  if (r["dialog"] == true) handle_dialog();
}

// The page's channel answers a plain command within the limit.
void Soak::heartbeat() {
  // Timed from here, so the WebDriver round trip counts as well as the page's answer.
  auto t0 = Clock::now();
  auto got = post_command(*session_, "readiness");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // An answer without "ok" ends the run; a slow one is only recorded as late.
  if (!got.contains("ok")) throw Failure("readiness failed: " + got.dump());
  if (ms > opt_.limit_ms) {
    late_.emplace_back("readiness (heartbeat)", static_cast<int>(ms));
    log("heartbeat answered after " + std::to_string(ms) + " ms");
  }
  progress();
}

void Soak::calibrate() {
  auto rect = session_->command("GET", "/window/rect");
  // An unchanged rect keeps the cached offset_, so most calls cost one WebDriver request.
  if (rect == rect_) return;
  // Where the page sits on the screen: move the pointer to a point inside
  // the window and read where the page saw it.
  const int x = rect["x"].get<int>() + rect["width"].get<int>() / 2;
  const int y = rect["y"].get<int>() + rect["height"].get<int>() / 2;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Cleared first so that a pointer value from an earlier move is not read as this one.
    session_->run("window.__vxSoak.pointer = null;");
    // A move to a nearby point first makes the move to (x, y) a real motion with a mousemove
    // event, even when the pointer already sat there.
    input_->move(x - 7, y - 3);
    input_->move(x, y);
    auto seen = session_->run("return window.__vxSoak.pointer;");
    if (seen.is_array()) {
      offset_ = {x - static_cast<int>(seen[0].get<double>()),
                 y - static_cast<int>(seen[1].get<double>())};
      rect_ = rect;
      return;
    }
    // Three tries 200 ms apart before the run fails.
    std::this_thread::sleep_for(200ms);
  }
  throw Failure("the page sees no pointer; window at " + rect.dump());
}

std::pair<int, int> Soak::screen_point(double x, double y) {
  // Calibrates on every call so a moved or resized window is noticed; page coordinates are
  // truncated to whole pixels.
  calibrate();
  return {offset_.first + static_cast<int>(x), offset_.second + static_cast<int>(y)};
}

void Soak::click_box(const Json& box) {
  // The box is [left, top, width, height] in page coordinates; [10, 20, 100, 40] is clicked at
  // page point (60, 40).
  double l = box[0], t = box[1], w = box[2], h = box[3];
  auto [x, y] = screen_point(l + w / 2, t + h / 2);
  input_->click(x, y);
  // This line goes only to trail_, without a time, not to steps.log.
  trail_.push_back("click " + std::to_string(x) + "," + std::to_string(y));
}

Json Soak::pick(const std::string& selector) {
  char r[32];
  // r lies in [0, 0.999999) with six decimals; the script picks floor(r * n), at most n - 1, so r
  // = 0.734 among 5 controls picks index 3.
  std::snprintf(r, sizeof r, "%.6f", std::uniform_real_distribution<double>(0, 0.999999)(rng_));
  auto script =
      replace_all(replace_all(kPickScript, "{{R}}", r), "{{SELECTOR}}", Json(selector).dump());
  return session_->run(script);
}

void Soak::act_on_control(const std::string& selector) {
  // Null when the screen, or the open dialog, has no usable control; the close button and Download
  // buttons are never picked.
  auto c = pick(selector);
  if (c.is_null()) return;
  const auto tag = c["tag"].get<std::string>();
  const auto type = c["type"].get<std::string>();
  const auto& box = c["box"];
  // The select's list is drawn by the platform, so it is driven with keys rather than with page
  // clicks.
  if (tag == "select") {
    // The pop-up list is the platform's: open it, then leave it or choose.
    note("select opened");
    click_box(box);
    std::this_thread::sleep_for(std::chrono::milliseconds(between(150, 600)));
    if (chance(0.4)) {
      input_->key("Escape");
    } else {
      // Zero to three arrow presses, mostly Down, then Return to choose.
      for (int i = between(0, 3); i > 0; --i) input_->key(chance(0.7) ? "Down" : "Up");
      input_->key("Return");
    }
    return;
  }
  // Clicked at a random point along the track, not at its centre, so the value changes.
  if (tag == "input" && type == "range") {
    note("slider");
    double l = box[0], t = box[1], w = box[2], h = box[3];
    auto [x, y] =
        screen_point(l + w * std::uniform_real_distribution<double>(0.02, 0.98)(rng_), t + h / 2);
    input_->click(x, y);
    return;
  }
  if (tag == "input") {
    note("text typed");
    click_box(box);
    static const std::vector<std::string> words = {"frak",   "heck", "standup",   "darn it",
                                                   "crumbs", "x",    "retro call"};
    input_->type(words[static_cast<std::size_t>(between(0, static_cast<int>(words.size()) - 1))]);
    if (chance(0.6)) input_->key("Return");
    return;
  }
  // custom is true when the control is the last .sound tile; any other control is labelled by its
  // text.
  note(c["custom"] == true ? "custom sound tile" : "button " + c["text"].get<std::string>());
  click_box(box);
  // A click on the minimise button hides the window, so it is shown again before the next step.
  if (c["id"] == "win-min") bring_back();
}

void Soak::act_navigate() {
  note("navigate");
  act_on_control(".nav__item");
}

void Soak::act_listen() {
  // A session needs the model; the walk may have deleted it.
  install_model();
  // Returns the live screen's nav item box, or null when there is none.
  auto nav = session_->run(
      "const b = document.querySelector('.nav__item[data-route=live]'); if (!b) return null;"
      "const r = b.getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
  if (nav.is_null()) return;
  click_box(nav);
  std::this_thread::sleep_for(300ms);
  check_health("opening the live screen");
  // Finds an enabled button in #view whose whole text is `text`, scrolls it to the centre and
  // returns its box, or null.
  auto find = [&](const std::string& text) {
    return session_->run(
        "const b = [...document.querySelectorAll('#view button')].find((e) => "
        "e.textContent.trim() === " +
        Json(text).dump() +
        " && !e.disabled); if (!b) return null; b.scrollIntoView({block: 'center'});"
        "const r = b.getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
  };
  auto start = find("Start");
  // Without an enabled Start button the step ends with a note and no session.
  if (start.is_null()) {
    note("listen: no start button");
    return;
  }
  click_box(start);
  note("session started");
  // One to three clips, each followed by 0.8 to 2.5 s of health checks every 300 ms while the
  // program hears it.
  for (int i = between(1, 3); i > 0; --i) {
    mic_->say(clips_[static_cast<std::size_t>(between(0, static_cast<int>(clips_.size()) - 1))]);
    auto until = Clock::now() + std::chrono::milliseconds(between(800, 2500));
    while (Clock::now() < until) {
      std::this_thread::sleep_for(300ms);
      check_health("speech during a session");
    }
    if (chance(0.3)) {
      auto answer = find(chance(0.5) ? "Not a swear" : "Fair enough");
      if (!answer.is_null()) {
        click_box(answer);
        note("slip answered");
      }
    }
  }
  // Without a Stop button the session stays running; the stop_session at the end of run still ends
  // it.
  auto stop = find("Stop");
  if (!stop.is_null()) {
    click_box(stop);
    note("session stopped");
  }
}

// Waits up to 20 × 100 ms for the last .sound tile to appear and clicks it; the file dialog it
// asks for is then handled by check_health or by act_reported_steps.
void Soak::act_custom_sound() {
  auto nav = session_->run(
      "const b = document.querySelector('.nav__item[data-route=settings]'); if (!b) return null;"
      "const r = b.getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
  if (nav.is_null()) return;
  click_box(nav);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    auto tile = session_->run(
        "const t = [...document.querySelectorAll('.sound')].pop(); if (!t) return null;"
        "t.scrollIntoView({block: 'center'});"
        "await new Promise((d) => setTimeout(d, 40));"
        "const r = t.getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
    if (!tile.is_null()) {
      note("custom sound tile");
      click_box(tile);
      return;
    }
  }
}

// The steps of a crash seen once by hand: a sound that cannot be read, then
// a good one, through the file dialog; a while later the input select opens.
void Soak::act_reported_steps() {
  // Each file waits up to 40 × 100 ms for the page to report a pending dialog; if none comes, the
  // step ends early without the pause or the select.
  for (const char* file : {"bad.wav", "good.wav"}) {
    act_custom_sound();
    Json r;
    for (int i = 0; i < 40; ++i) {
      r = report();
      if (!r.is_null() && r["dialog"] == true) break;
      std::this_thread::sleep_for(100ms);
    }
    if (r.is_null() || r["dialog"] != true) return;
    handle_dialog(file);
    check_health("choosing a sound");
  }
  note("reported steps");
  // A pause of 15 to 30 s with health checks every 500 ms before the input device select opens.
  auto until = Clock::now() + std::chrono::seconds(between(15, 30));
  while (Clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    check_health("the pause after choosing sounds");
  }
  act_on_control("select[aria-label='Input device']");
}

void Soak::handle_dialog(const std::string& file) {
  // The page waits for the dialog; it must be on screen with the focus.
  auto until = Clock::now() + kSafetyNet;
  while (desktop_->active_title() != kDialogTitle) {
    if (Clock::now() > until) {
      throw Failure("the file dialog was asked for but never took the focus (active: \"" +
                    desktop_->active_title() + "\")");
    }
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(between(200, 900)));
  // Cleared so an answer left from an earlier dialog is not taken for this one.
  session_->run("window.__vxSoak.dialogAnswer = undefined;");
  std::string wanted;
  // Only a random pick may cancel; a named file, as act_reported_steps passes, is always accepted.
  if (file.empty() && chance(0.35)) {
    note("dialog cancelled");
    input_->key("Escape");
  } else {
    // good.wav is listed twice, so it is chosen 2 times in 6.
    static const std::vector<std::string> files = {"good.wav", "bad.wav",   "good.wav",
                                                   "long.wav", "empty.wav", "folder.wav"};
    wanted = (sounds_ /
              (file.empty()
                   ? files[static_cast<std::size_t>(between(0, static_cast<int>(files.size()) - 1))]
                   : file))
                 .string();
    note("dialog accepted");
    // The location entry first, so that no key of the path is lost while it opens.
    input_->control_key("l");
    std::this_thread::sleep_for(400ms);
    input_->type(wanted);
    std::this_thread::sleep_for(300ms);
    input_->key("Return");
  }
  auto t0 = Clock::now();
  int escapes = 0;
  Json answer;
  while (true) {
    answer = session_->run("return window.__vxSoak.dialogAnswer ?? null;");
    if (!answer.is_null()) break;
    // After limit_ms without an answer, Escape is pressed and the timer restarts; the fifth such
    // wait, with escapes at 4, fails the run.
    if (Clock::now() - t0 > std::chrono::milliseconds(opt_.limit_ms)) {
      // A folder's name opens the folder and a mistyped one shows a message
      // box: the dialog stays open. Leave it.
      if (escapes == 4) {
        throw Failure("no answer from the file dialog (the focus is on \"" +
                      desktop_->active_title() + "\", the dialog " +
                      (desktop_->find(kDialogTitle) ? "still exists" : "is gone") + ")");
      }
      input_->key("Escape");
      ++escapes;
      note("dialog left open, escape pressed");
      t0 = Clock::now();
    }
    std::this_thread::sleep_for(50ms);
  }
  // A different path in the answer is only noted, not failed.
  if (!wanted.empty() && answer.contains("ok") && answer["ok"].is_string() &&
      answer["ok"].get<std::string>() != wanted) {
    note("dialog answered another path");
  }
}

// Runs after every step, so a window left hidden by any operation is shown again.
void Soak::restore_window() {
  auto w = desktop_->find(kWindowTitle);
  if (w && desktop_->hidden(*w)) {
    desktop_->activate(*w);
    note("window restored");
    std::this_thread::sleep_for(300ms);
  }
}

// After a click on the minimise button: waits for the window manager to hide
// the window, then shows it again.
void Soak::bring_back() {
  auto w = desktop_->find(kWindowTitle);
  if (!w) throw Failure("the window is gone from the window manager's list");
  // Each wait ends when the window manager has done it; the bound is only a
  // safety net.
  for (const auto asked = Clock::now();
       !desktop_->hidden(*w) && Clock::now() - asked < kSafetyNet;) {
    std::this_thread::sleep_for(50ms);
  }
  // kSafetyNet / 50ms rounds of 50 ms, asking for activation every tenth round, about every 500
  // ms, until the window shows.
  for (int i = 0; desktop_->hidden(*w) && i < kSafetyNet / 50ms; ++i) {
    if (i % 10 == 0) desktop_->activate(*w);
    std::this_thread::sleep_for(50ms);
  }
  if (desktop_->hidden(*w)) throw Failure("the window stays minimised");
  note("window restored");
}

void Soak::act_window() {
  // One script returns the drag region, minimise and maximise boxes at once.
  auto boxes = session_->run(R"JS(
    const box = (sel) => { const e = document.querySelector(sel); if (!e) return null;
                           const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
    return {drag: box('[data-drag-region]'), min: box('#win-min'), max: box('#win-max')};
  )JS");
  const auto& d = boxes["drag"];
  double l = d[0], t = d[1], w = d[2], h = d[3];
  // Five operations with equal chance: double-click, drag, minimise, maximise and resize.
  switch (between(0, 4)) {
    case 0: {
      note("window double-clicked");
      auto [x, y] = screen_point(l + w * 0.8, t + h / 2);
      input_->double_click(x, y, std::chrono::milliseconds(between(30, 80)));
      break;
    }
    case 1: {
      note("window dragged");
      auto [x, y] = screen_point(l + w * 0.8, t + h / 2);
      auto rect = session_->command("GET", "/window/rect");
      // Keep the window on the screen.
      int dx = between(-150, 150), dy = between(-100, 100);
      // Keeps the window within 1600 by 1000; with x = 50 and width 1400, dx is clamped to [-50,
      // 150].
      dx = std::clamp(dx, -rect["x"].get<int>(),
                      1600 - rect["x"].get<int>() - rect["width"].get<int>());
      dy = std::clamp(dy, -rect["y"].get<int>(),
                      1000 - rect["y"].get<int>() - rect["height"].get<int>());
      input_->drag(x, y, dx, dy);
      break;
    }
    case 2:
      note("window minimised");
      click_box(boxes["min"]);
      bring_back();
      break;
    case 3:
      note("window maximise button");
      click_box(boxes["max"]);
      break;
    default: {
      note("window resized");
      // The resize goes through WebDriver rather than through pointer input.
      session_->command("POST", "/window/rect",
                        {{"width", between(900, 1500)}, {"height", between(600, 950)}});
      break;
    }
  }
  std::this_thread::sleep_for(200ms);
}

void Soak::act_idle() {
  note("idle");
  auto until = Clock::now() + std::chrono::milliseconds(between(300, 2500));
  while (Clock::now() < until) {
    std::this_thread::sleep_for(250ms);
    // progress() keeps the watchdog from taking a long pause for a hang.
    progress();
  }
}

void Soak::act() {
  static const char* kControls = "button, input, select";
  // roll picks among the step kinds: 0–44 a control (45%), 45–59 navigation (15%), 60–67 listening
  // (8%), 68–75 custom sound (8%), 76–88 window (13%), 89–91 reported steps (3%), 92–99 idle (8%).
  const int roll = between(0, 99);
  std::string what;
  if (roll < 45) {
    what = "a control";
    act_on_control(kControls);
  } else if (roll < 60) {
    what = "navigation";
    act_navigate();
  } else if (roll < 68) {
    what = "a listening session";
    act_listen();
  } else if (roll < 76) {
    what = "the custom sound";
    act_custom_sound();
  } else if (roll < 89) {
    what = "a window operation";
    act_window();
  } else if (roll < 92) {
    what = "the steps of the crash seen by hand";
    act_reported_steps();
  } else {
    what = "a pause";
    act_idle();
  }
  // A short random gap, then the window is restored and health is checked with `what` naming the
  // step.
  std::this_thread::sleep_for(std::chrono::milliseconds(between(50, 400)));
  restore_window();
  check_health(what);
}

// Keeps only the last 60 lines of program.log.
std::string Soak::app_log_tail() {
  std::ifstream in(opt_.work / "program.log");
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
    if (lines.size() > 60) lines.pop_front();
  }
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

void Soak::diagnose() {
  if (xvfb_) {
    // A screenshot of the root window, saved in the work folder.
    run_command({"import", "-display", xvfb_->display(), "-window", "root",
                 (opt_.work / "screen.png").string()});
  }
  std::fprintf(stderr, "--- last lines of the program's error output:\n%s", app_log_tail().c_str());
  // Core files are looked for in the work folder, the cwd main sets; each gets a gdb backtrace
  // saved beside it, and the first 6000 characters go to stderr.
  for (const auto& entry : fs::directory_iterator(opt_.work)) {
    auto name = entry.path().filename().string();
    if (!name.starts_with("core")) continue;
    auto bt = run_command(
        {"gdb", "-batch", "-ex", "thread apply all bt 40", opt_.binary, entry.path().string()});
    std::ofstream(opt_.work / (name + ".backtrace.txt")) << bt.output;
    std::fprintf(stderr, "--- core file %s, backtrace in %s.backtrace.txt:\n%s\n",
                 entry.path().c_str(), name.c_str(), bt.output.substr(0, 6000).c_str());
  }
}

int Soak::run() {
  // A hang answers nothing at all: a watchdog reports it with the stacks.
  std::thread([this] {
    while (true) {
      std::this_thread::sleep_for(1s);
      // Rebuilds the time point from the ticks progress() stored.
      auto last = Clock::time_point(Clock::duration(last_progress_.load()));
      if (Clock::now() - last > 150s) {
        std::fprintf(stderr, "[soak] FAILED: no progress for 150 s (a hang)\n");
        if (session_) {
          // gdb attaches to each of the program's processes to record its stacks.
          for (pid_t p : session_->app_processes()) {
            auto bt = run_command(
                {"gdb", "-batch", "-p", std::to_string(p), "-ex", "thread apply all bt 30"});
            auto file = opt_.work / ("hang-" + std::to_string(p) + ".backtrace.txt");
            std::ofstream(file) << bt.output;
            std::fprintf(stderr, "--- %d %s: stacks in %s\n", p, process_name(p).c_str(),
                         file.c_str());
          }
        }
        std::fflush(stderr);
        // _exit ends the process at once, without unwinding the main thread stuck in its step.
        _exit(1);
      }
    }
  }).detach();

  try {
    prepare();
    progress();
    start_program();
    progress();
    // Measured from began_, so preparing and starting the program count toward the seconds.
    const auto end = began_ + std::chrono::milliseconds(static_cast<long>(opt_.seconds * 1000));
    long steps = 0;
    while (Clock::now() < end) {
      act();
      progress();
      if (++steps % 25 == 0) {
        log(std::to_string(steps) + " steps, " + std::to_string(answered_) +
            " commands answered, slowest " + std::to_string(worst_ms_) + " ms (" + worst_cmd_ +
            ")");
      }
    }
    // Leave no session running, then a last look.
    post_command(*session_, "stop_session");
    check_health("the end of the walk");
    std::string summary;
    for (const auto& [what, n] : counts_) summary += "  " + what + ": " + std::to_string(n) + "\n";
    // Late answers by command: how many, and the slowest.
    std::map<std::string, std::pair<int, int>> by_command;
    for (const auto& [cmd, ms] : late_) {
      auto& [n, worst] = by_command[cmd];
      ++n;
      worst = std::max(worst, ms);
    }
    for (const auto& [cmd, nw] : by_command) {
      summary += "  LATE: " + cmd + " " + std::to_string(nw.first) + " times, the slowest after " +
                 std::to_string(nw.second) + " ms\n";
    }
    // PASSED only when no answer was late; any late answer makes the exit code 1.
    std::fprintf(stderr,
                 "[soak] %s: %.0f s, %ld steps, %d commands answered, slowest %d ms (%s), "
                 "seed %u\n%s",
                 late_.empty() ? "PASSED" : "FAILED (late answers)",
                 std::chrono::duration<double>(Clock::now() - began_).count(), steps, answered_,
                 worst_ms_, worst_cmd_.c_str(), opt_.seed, summary.c_str());
    // Ends the program's session before the sounds folder is removed.
    session_.reset();
    std::error_code ec;
    fs::remove_all(sounds_, ec);
    return late_.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[soak] FAILED after %.0f s (seed %u): %s\n",
                 std::chrono::duration<double>(Clock::now() - began_).count(), opt_.seed, e.what());
    std::string summary = "the last steps:\n";
    for (const auto& step : trail_) summary += "  " + step + "\n";
    std::fprintf(stderr, "%s", summary.c_str());
    // Let a dying process finish writing its core.
    std::this_thread::sleep_for(3s);
    diagnose();
    std::error_code ec;
    fs::remove_all(sounds_, ec);
    return 1;
  }
}

}  // namespace
}  // namespace vx::testing

// Arguments are read in pairs; an odd last argument is ignored by the loop condition.
int main(int argc, char** argv) {
  vx::testing::Options opt;
  // A random seed unless --seed gives one; it is printed so a run can be repeated.
  opt.seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--binary") {
      opt.binary = value;
    } else if (key == "--seconds") {
      opt.seconds = std::stod(value);
    } else if (key == "--work") {
      opt.work = value;
    } else if (key == "--seed") {
      opt.seed = static_cast<unsigned>(std::stoul(value));
    } else if (key == "--limit-ms") {
      opt.limit_ms = std::stoi(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (opt.binary.empty() || opt.work.empty()) {
    std::fprintf(stderr,
                 "usage: vexmoor_soak --binary PATH --work DIR [--seconds N] [--seed N] "
                 "[--limit-ms N]\n");
    return 2;
  }
  // Made absolute after creation so that every path built from it still holds after the chdir
  // below.
  std::filesystem::create_directories(opt.work);
  opt.work = std::filesystem::absolute(opt.work);
  // Core files of a crash land in the program's folder: the work folder.
  rlimit core{};
  // Raises the soft core-size limit to the hard one; the program's processes get it from this
  // process.
  getrlimit(RLIMIT_CORE, &core);
  core.rlim_cur = core.rlim_max;
  setrlimit(RLIMIT_CORE, &core);
  // The work folder becomes the current directory, where a crashing process writes its core.
  if (chdir(opt.work.c_str()) != 0) return 2;
  // Ignored, so writing to a pipe or FIFO whose reader is gone returns an error instead of ending
  // the soak.
  signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "[soak] %s for %.0f s, seed %u, limit %d ms, work folder %s\n",
               opt.binary.c_str(), opt.seconds, opt.seed, opt.limit_ms, opt.work.c_str());
  return vx::testing::Soak(std::move(opt)).run();
}
