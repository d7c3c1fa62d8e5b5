/*
 * Starts a private sound server for tests, either PulseAudio or PipeWire with its pulse layer,
 * inside a temporary folder. It drives that server through pactl and records from it with
 * libpulse. PulseServer's constructor spawns the server with a scrubbed environment, waits until
 * pactl answers, and only then points PULSE_SERVER at it; the destructor restores that variable,
 * stops the processes and deletes the folder. Devices are added as modules, and modules_by_name_
 * maps each device name to its module index so unload can find the module and wait for its devices
 * to go. SourceRecorder collects float samples on libpulse's loop thread under a mutex that stop()
 * empties.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ci.h"

// The process environment: run_command passes it to pactl unchanged, and server_environment
// filters it.
extern char** environ;

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

// argv/envp arrays for posix_spawn, backed by the strings they point into.
class CStrings {
 public:
  // The pointers point into this object's own copies in items_, so get() stays valid only while
  // this object lives; the trailing nullptr ends the array as posix_spawn requires.
  explicit CStrings(const std::vector<std::string>& items) : items_(items) {
    for (auto& s : items_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> pointers_;
};

// Owns one posix_spawn_file_actions_t, initialised with the object and destroyed with it.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Retries on EINTR and gives the exit status (0 to 255), or -1 when waiting fails or the child
// ended by a signal.
int wait_exit_code(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Strips only trailing newlines, carriage returns and spaces, so "ok \r\n" becomes "ok"; leading
// whitespace stays.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment of the server: this process's, with its own runtime, home,
// configuration and state folders and nothing that would make it look for a
// desktop session, the user's session bus or another sound server.
std::vector<std::string> server_environment(const std::filesystem::path& folder) {
  std::vector<std::string> env;
  // The key is the text before '=', so PULSE_SERVER=... is dropped by the PULSE_ prefix test; the
  // replacements below are appended afterwards, so each key appears exactly once.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto key = entry.substr(0, entry.find('='));
    if (key == "HOME" || key == "XDG_RUNTIME_DIR" || key == "XDG_CONFIG_HOME" ||
        key == "XDG_STATE_HOME" || key == "XDG_CACHE_HOME" || key == "DISPLAY" ||
        key == "WAYLAND_DISPLAY" || key == "DBUS_SESSION_BUS_ADDRESS" ||
        key.starts_with("PULSE_") || key.starts_with("PIPEWIRE_") ||
        key.starts_with("WIREPLUMBER_")) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + (folder / "home").string());
  env.push_back("XDG_RUNTIME_DIR=" + (folder / "run").string());
  env.push_back("XDG_CONFIG_HOME=" + (folder / "home" / ".config").string());
  env.push_back("XDG_STATE_HOME=" + (folder / "state").string());
  env.push_back("XDG_CACHE_HOME=" + (folder / "home" / ".cache").string());
  env.push_back("PULSE_RUNTIME_PATH=" + (folder / "run" / "pulse").string());
  env.push_back("PULSE_STATE_PATH=" + (folder / "state").string());
  return env;
}

// Starts `argv` with `env`, its output going to `log`; -1 and `error` set on failure.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& log, std::string& error) {
  FileActions actions;
  // Standard input comes from /dev/null so the server never waits on a terminal.
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // This dup2 runs after the open above, so stderr joins stdout in the same truncated log file.
  posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  CStrings args(argv);
  CStrings envp(env);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns an error number instead of setting errno, hence
  // strerror(rc); an empty argv throws from at(0).
  int rc = posix_spawnp(&pid, argv.at(0).c_str(), actions.get(), nullptr, args.get(), envp.get());
  if (rc != 0) {
    error = "cannot run " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// True when the child `pid` has ended (and is reaped).
bool has_ended(pid_t pid) {
  // A pid of zero or less counts as ended, so callers may pass -1 after a failed start. WNOHANG
  // returns 0 while the child runs, and reaps it once it has ended.
  if (pid <= 0) return true;
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Asks a child to end, then makes sure it does. A stopped child is woken so
// that it sees the request.
void end_process(pid_t pid) {
  // A stopped child, for example after freeze(), keeps SIGTERM pending until SIGCONT lets it run
  // and act on it.
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);
  // 200 polls 10 ms apart give the child about 2 s to end before SIGKILL, which is followed by a
  // wait so no zombie is left.
  for (int i = 0; i < 200; ++i) {
    if (has_ended(pid)) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  wait_exit_code(pid);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // Parent folders are made first; write errors are not reported.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path);
  out << text;
}

// The names in the second column of `pactl list short ...` output.
std::vector<std::string> short_names(const std::string& listing) {
  std::vector<std::string> names;
  std::istringstream lines(listing);
  // For a line "3\tvx_sink\tmodule-null-sink.c\t..." the name is "vx_sink"; lines without a tab
  // are skipped, and with no second tab the rest of the line is taken.
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const auto end = line.find('\t', tab + 1);
    names.push_back(line.substr(tab + 1, end == std::string::npos ? end : end - tab - 1));
  }
  return names;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; its dup2 copies on fds 1 and 2 lose the flag,
  // so the child writes only through those.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.output = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  CStrings args(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv.at(0).c_str(), actions.get(), nullptr, args.get(), environ);
  // The parent's write end must close right after the spawn, or read would never see end-of-file
  // once the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    result.output = "cannot run " + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  char buffer[4096];
  // Reads until end-of-file, retrying on EINTR and stopping on any other error. Waiting only after
  // reading keeps a child whose output exceeds the pipe's capacity from blocking forever.
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  result.exit_code = wait_exit_code(pid);
  return result;
}

// ---------------------------------------------------------------------------
// SourceRecorder

struct SourceRecorder::Impl {
  std::string address;
  std::string source;
  std::uint32_t rate;
  std::uint32_t channels;
  bool keep = true;  // false: the samples are read and dropped

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;

  mutable std::mutex mutex;  // guards samples (also taken inside the loop's lock)
  std::vector<float> samples;

  ~Impl() { close(); }

  // Both state callbacks only wake the thread blocked in pa_threaded_mainloop_wait, which then
  // rechecks the state itself.
  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0);
  }
  static void on_stream_state(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0);
  }
  // Runs on the loop thread. Each peek is followed by a drop, and a fragment with bytes but no
  // data is a hole, stored as zeros so later samples keep their time. Each float is one sample, so
  // 10 ms at 48 kHz mono is 480 floats (1920 bytes); with more channels the samples are
  // interleaved.
  static void on_read(pa_stream* s, std::size_t, void* raw) {
    auto* self = static_cast<Impl*>(raw);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      if (bytes == 0) break;
      if (self->keep) {
        std::lock_guard lock(self->mutex);
        const std::size_t count = bytes / sizeof(float);
        if (data) {
          const auto* f = static_cast<const float*>(data);
          self->samples.insert(self->samples.end(), f, f + count);
        } else {
          self->samples.insert(self->samples.end(), count, 0.0f);  // a hole
        }
      }
      pa_stream_drop(s);
    }
  }

  // Failures throw. Anything already allocated is freed by close(), here or in ~Impl, which also
  // covers the throws before the loop runs.
  void start() {
    loop = pa_threaded_mainloop_new();
    if (!loop) throw std::runtime_error("pa_threaded_mainloop_new failed");
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "vx-test-recorder");
    if (!context) throw std::runtime_error("pa_context_new failed");
    pa_context_set_state_callback(context, &Impl::on_context_state, this);
    // PA_CONTEXT_NOAUTOSPAWN makes an unreachable address fail instead of starting some other
    // server.
    if (pa_context_connect(context, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      throw std::runtime_error(std::string("connect: ") + pa_strerror(pa_context_errno(context)));
    }
    // The lock is taken before the loop starts and is held except inside
    // pa_threaded_mainloop_wait, so no state change is signalled while this thread is not yet
    // waiting.
    pa_threaded_mainloop_lock(loop);
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_unlock(loop);
      throw std::runtime_error("pa_threaded_mainloop_start failed");
    }
    std::string error;
    for (;;) {
      auto st = pa_context_get_state(context);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        error = std::string("connect: ") + pa_strerror(pa_context_errno(context));
        break;
      }
      pa_threaded_mainloop_wait(loop);
    }
    // Samples are requested as 32-bit little-endian floats, the layout that on_read copies out.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels)};
    // One channel is the front left one, as a speaker plays it: left to
    // itself, each server would mix the sink's channels down its own way
    // (PipeWire adds them at -3 dB, PulseAudio averages them).
    pa_channel_map map;
    pa_channel_map_init_auto(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_DEFAULT);
    if (channels == 1) map.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
    if (error.empty()) {
      stream = pa_stream_new(context, "vx-test-record", &spec, &map);
      if (!stream) {
        error = std::string("pa_stream_new: ") + pa_strerror(pa_context_errno(context));
      }
    }
    if (error.empty()) {
      pa_stream_set_state_callback(stream, &Impl::on_stream_state, this);
      pa_stream_set_read_callback(stream, &Impl::on_read, this);
      // Small fragments so that what plays reaches the recording promptly.
      pa_buffer_attr attr{};
      // -1 leaves the maximum to the server. fragsize is 10 ms of audio, for example 80 frames × 4
      // bytes = 320 bytes at 8 kHz mono.
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
      // ADJUST_LATENCY asks the server to fit the source's latency to fragsize; DONT_MOVE makes
      // the stream fail rather than move elsewhere when its source goes.
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
        error = std::string("record: ") + pa_strerror(pa_context_errno(context));
      }
    }
    while (error.empty()) {
      auto st = pa_stream_get_state(stream);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) {
        error = "record " + source + ": " + pa_strerror(pa_context_errno(context));
        break;
      }
      pa_threaded_mainloop_wait(loop);
    }
    // Unlocked before close(), which takes the loop lock itself.
    pa_threaded_mainloop_unlock(loop);
    if (!error.empty()) {
      close();
      throw std::runtime_error(error);
    }
  }

  // Can be called twice, since a null loop returns at once. Callbacks are cleared under the lock
  // before disconnecting, so none touches this Impl afterwards. The lock is released before
  // pa_threaded_mainloop_stop, which waits for the loop thread.
  void close() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }
};

// Only stores the settings; nothing connects until start().
SourceRecorder::SourceRecorder(const PulseServer& server, std::string source, std::uint32_t rate,
                               std::uint32_t channels)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = server.address();
  impl_->source = std::move(source);
  impl_->rate = rate;
  impl_->channels = channels;
}

SourceRecorder::~SourceRecorder() = default;

void SourceRecorder::start() {
  impl_->start();
}

// close() runs first, so no later on_read can append; clear() then makes the moved-from vector
// certainly empty, so captured() afterwards gives 0.
Recording SourceRecorder::stop() {
  impl_->close();
  Recording r;
  {
    std::lock_guard lock(impl_->mutex);
    r.samples = std::move(impl_->samples);
    impl_->samples.clear();
  }
  r.rate = impl_->rate;
  r.channels = impl_->channels;
  return r;
}

// Counts floats across all channels, not frames.
std::size_t SourceRecorder::captured() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->samples.size();
}

// Polls every 5 ms and is true at once if enough samples are already there; a zero timeout gives a
// single check.
bool SourceRecorder::wait_for(std::size_t samples, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (captured() < samples) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// PulseServer

SoundServer sound_server_from_environment() {
  // An unset, empty or "pulseaudio" value picks PulseAudio, "pipewire" picks PipeWire, and
  // anything else throws.
  const char* value = std::getenv("VX_SOUND_SERVER");
  if (!value || !*value || std::string_view(value) == "pulseaudio") return SoundServer::PulseAudio;
  if (std::string_view(value) == "pipewire") return SoundServer::PipeWire;
  throw std::invalid_argument(std::string("VX_SOUND_SERVER is neither pulseaudio nor pipewire: ") +
                              value);
}

const char* sound_server_name(SoundServer server) {
  return server == SoundServer::PipeWire ? "pipewire" : "pulseaudio";
}

PulseServer::PulseServer() : PulseServer(sound_server_from_environment()) {}

// A failed start does not throw: it sets skip_reason_, leaves started_ false and stops any
// processes already spawned.
PulseServer::PulseServer(SoundServer server) : server_(server) {
  // mkdtemp replaces the XXXXXX in this buffer with the folder's actual name.
  char pattern[] = "/tmp/vx-pulse-XXXXXX";
  if (!mkdtemp(pattern)) {
    skip_reason_ = std::string("cannot make a temp folder: ") + std::strerror(errno);
    return;
  }
  folder_ = pattern;
  std::error_code ec;
  for (const char* sub : {"home/.config/pulse", "home/.cache", "run/pulse", "state"}) {
    std::filesystem::create_directories(folder_ / sub, ec);
  }
  // The runtime folder gets owner-only access (0700); errors here and above are collected in ec
  // and not acted on.
  std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (server_ == SoundServer::PipeWire) {
    start_pipewire();
  } else {
    start_pulseaudio();
  }
  if (!started_) {
    stop();
    return;
  }
  // The old PULSE_SERVER is saved for the destructor. It is overwritten only after a successful
  // start, so libpulse clients in this process connect to this server.
  if (const char* old = std::getenv("PULSE_SERVER")) previous_pulse_server_ = old;
  setenv("PULSE_SERVER", address_.c_str(), 1);
}

void PulseServer::start_pulseaudio() {
  const auto socket = folder_ / "run" / "native";
  address_ = "unix:" + socket.string();
  // -n skips the default startup script, so the only module is the native protocol one given by
  // -L, with anonymous auth so clients need no cookie; --exit-idle-time=-1 keeps an idle server
  // alive.
  std::vector<std::string> argv = {
      "pulseaudio",
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--system=no",
      "--disallow-exit=yes",
      "--realtime=no",
      "--high-priority=no",
      "--log-target=stderr",
      "--log-level=warning",
      "-L",
      "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()};
  pid_ = spawn_logged(argv, server_environment(folder_), folder_ / "server.log", skip_reason_);
  if (pid_ < 0) return;
  // The server counts as started only once pactl info answers.
  started_ = wait_until_answering(socket);
}

void PulseServer::start_pipewire() {
  const auto run = folder_ / "run";
  const auto socket = run / "pulse" / "native";
  address_ = "unix:" + socket.string();
  // The session manager leaves the machine's own sound cards, cameras and
  // Bluetooth alone: like the PulseAudio server, this one starts empty.
  const auto config = folder_ / "home" / ".config" / "wireplumber";
  write_text(config / "main.lua.d" / "51-vx-no-hardware.lua",
             "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
             "libcamera_monitor.enabled = false\n");
  write_text(config / "bluetooth.lua.d" / "51-vx-no-hardware.lua",
             "bluez_monitor.enabled = false\n");

  // A private session bus for the chain below, whose address replaces the user's one that
  // server_environment removed.
  const auto bus = run / "bus";
  auto env = server_environment(folder_);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string());

  struct Step {
    std::vector<std::string> argv;
    std::filesystem::path ready;  // a socket that exists once it serves; empty: none
  };
  // Started in order: each step waits for its ready socket before the next one begins. wireplumber
  // has no socket, so pipewire-pulse follows it immediately.
  const Step steps[] = {
      {{"dbus-daemon", "--session", "--address=unix:path=" + bus.string(), "--nofork",
        "--nopidfile"},
       bus},
      {{"pipewire"}, run / "pipewire-0"},
      {{"wireplumber"}, {}},
      {{"pipewire-pulse"}, socket},
  };
  // One deadline covers all the steps and the waits after them, so the whole start takes at most
  // kSafetyNet.
  const auto deadline = std::chrono::steady_clock::now() + kSafetyNet;
  for (const auto& step : steps) {
    const auto& name = step.argv.front();
    const pid_t pid = spawn_logged(step.argv, env, folder_ / (name + ".log"), skip_reason_);
    if (pid < 0) return;
    // pipewire-pulse becomes pid_, the process that freeze, resume and wait_until_answering act
    // on; the others go to helpers_, which stop() ends newest first.
    if (name == "pipewire-pulse") {
      pid_ = pid;
    } else {
      helpers_.push_back(pid);
    }
    if (step.ready.empty()) continue;
    while (!std::filesystem::exists(step.ready)) {
      if (has_ended(pid)) {
        // has_ended has already reaped this child, so it leaves both lists and stop() will not
        // signal it.
        if (pid == pid_) pid_ = -1;
        std::erase(helpers_, pid);
        skip_reason_ = name + " ended at start: " + trim(read_text(folder_ / (name + ".log")));
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        skip_reason_ = name + " did not start within " + std::to_string(kSafetyNet.count()) +
                       " s: " + trim(read_text(folder_ / (name + ".log")));
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  if (!wait_until_answering(socket)) return;

  // pipewire-pulse keeps a dummy sink while there is no other; it goes, so
  // that tests decide every device there is. The session manager has chosen a
  // default once the dummy is reported as one.
  std::string last;
  while (default_sink().empty()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      skip_reason_ =
          "wireplumber chose no default sink: " + trim(read_text(folder_ / "wireplumber.log"));
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Done only after a default sink exists, meaning the session manager has handled the dummy; the
  // loop below then waits until no sink is listed at all.
  auto r = pactl({"unload-module", "module-always-sink"});
  if (r.exit_code != 0) {
    skip_reason_ = "cannot unload module-always-sink: " + trim(r.output);
    return;
  }
  while (!short_names(pactl({"list", "short", "sinks"}).output).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      skip_reason_ = "the dummy sink of pipewire-pulse stayed";
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  started_ = true;
}

// Polls every 20 ms and runs pactl only once the socket exists; `last` keeps pactl's latest error
// for the failure message.
bool PulseServer::wait_until_answering(const std::filesystem::path& socket) {
  const auto name = server_ == SoundServer::PipeWire ? "pipewire-pulse" : "pulseaudio";
  const auto log =
      folder_ / (server_ == SoundServer::PipeWire ? "pipewire-pulse.log" : "server.log");
  // The server is ready once a client can ask it for its info.
  const auto deadline = std::chrono::steady_clock::now() + kSafetyNet;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_ended(pid_)) {
      pid_ = -1;
      skip_reason_ = std::string(name) + " ended at start: " + trim(read_text(log));
      return false;
    }
    if (std::filesystem::exists(socket)) {
      auto info = pactl({"info"});
      if (info.exit_code == 0) return true;
      last = info.output;
    }
    std::this_thread::sleep_for(20ms);
  }
  skip_reason_ = std::string(name) + " did not answer within " +
                 std::to_string(kSafetyNet.count()) + " s: " + trim(last) + " / " +
                 trim(read_text(log));
  return false;
}

PulseServer::~PulseServer() {
  // The keepers' recorders are closed while the server still runs. PULSE_SERVER is restored only
  // if the constructor set it, that is after a successful start.
  keepers_.clear();
  if (started_) {
    if (previous_pulse_server_) {
      setenv("PULSE_SERVER", previous_pulse_server_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }
  stop();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

// Resetting pid_ and clearing helpers_ make a second call, such as the destructor's after a failed
// start, do nothing.
void PulseServer::stop() {
  // The protocol server first, then what it stands on, newest first.
  if (pid_ > 0) end_process(pid_);
  pid_ = -1;
  for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) end_process(*it);
  helpers_.clear();
}

CommandResult PulseServer::pactl(const std::vector<std::string>& args) const {
  // --server is passed explicitly, so pactl does not depend on PULSE_SERVER.
  std::vector<std::string> argv = {"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

// On success pactl prints the new module's index, returned trimmed (for example "23"); on failure
// this throws with the arguments in the message.
std::string PulseServer::load_module(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"load-module"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = pactl(all);
  if (r.exit_code != 0) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    throw std::runtime_error("pactl load-module" + joined + " failed: " + trim(r.output));
  }
  return trim(r.output);
}

std::string PulseServer::add_null_sink(const std::string& name, const std::string& description) {
  // Read before loading, because a new sink may become the default.
  const bool first = default_sink().empty();
  auto index = load_module({"module-null-sink", "sink_name=" + name,
                            "sink_properties='device.description=\"" + description + "\"'"});
  modules_by_name_[name] = index;
  // The first sink becomes the default; PipeWire's session manager makes it so
  // a moment later, PulseAudio at once.
  if (first) settle_default(true, name);
  // A new null sink renders its first block of 2 s before it notices any
  // stream's wish for low latency; a low-latency stream on its monitor and a
  // suspend and resume make it render in small blocks from now on.
  auto keeper = std::make_unique<SourceRecorder>(*this, monitor_of(name), 8000, 1);
  // Set before start(), so on_read drops every sample this recorder reads.
  keeper->impl_->keep = false;
  keeper->start();
  pactl({"suspend-sink", name, "1"});
  pactl({"suspend-sink", name, "0"});
  // Replacing an earlier keeper of the same name destroys it, which closes its stream.
  keepers_[name] = std::move(keeper);
  return index;
}

std::string PulseServer::add_pipe_source(const std::string& name, const std::string& description,
                                         std::uint32_t rate, std::uint32_t channels,
                                         const std::string& format) {
  // Read before loading, because the new source may become the default; the FIFO path returned
  // lies in the temporary folder.
  const auto before = default_source();
  const auto path = (folder_ / ("pipe-" + name)).string();
  auto index =
      load_module({"module-pipe-source", "source_name=" + name, "file=" + path, "format=" + format,
                   "rate=" + std::to_string(rate), "channels=" + std::to_string(channels),
                   "source_properties='device.description=\"" + description + "\"'"});
  modules_by_name_[name] = index;
  // A microphone takes over as the default from no source or a monitor.
  if (before.empty() || before.ends_with(".monitor")) settle_default(false, name);
  return path;
}

// Waits up to 5 s and returns silently whether or not the default arrived.
void PulseServer::settle_default(bool sink, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((sink ? default_sink() : default_source()) != name &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
}

// `module` may be a device name recorded in modules_by_name_, a module index or a module name.
// Keepers go first, so their monitor streams close before the device does; "module-null-sink"
// clears all of them, since every null sink goes.
void PulseServer::unload(const std::string& module) {
  if (module == "module-null-sink") {
    keepers_.clear();
  } else {
    keepers_.erase(module);
  }
  std::string target = module;
  std::vector<std::string> gone;
  if (auto it = modules_by_name_.find(module); it != modules_by_name_.end()) {
    target = it->second;
    gone.push_back(it->first);
    modules_by_name_.erase(it);
  }
  auto r = pactl({"unload-module", target});
  if (r.exit_code != 0) {
    throw std::runtime_error("pactl unload-module " + target + " failed: " + trim(r.output));
  }
  // rfind at position 0 tests for the "module-" prefix, that is a name rather than an index.
  if (target.rfind("module-", 0) == 0) {
    // A module name unloads all of its instances; forget every one we knew.
    auto r2 = pactl({"list", "short", "modules"});
    std::map<std::string, std::string> kept;
    for (const auto& [name, index] : modules_by_name_) {
      // An index followed by a tab in the module listing counts as still loaded; every name whose
      // index is missing joins `gone`.
      if (r2.output.find(index + "\t") != std::string::npos) {
        kept[name] = index;
      } else {
        gone.push_back(name);
      }
    }
    modules_by_name_ = std::move(kept);
  }
  // Wait until the devices have left the lists and the defaults.
  std::vector<std::string> names;
  // Each device is waited for together with its monitor.
  for (const auto& name : gone) {
    names.push_back(name);
    names.push_back(monitor_of(name));
  }
  auto still_there = [&] {
    auto listed = short_names(pactl({"list", "short", "sinks"}).output);
    auto sources = short_names(pactl({"list", "short", "sources"}).output);
    listed.insert(listed.end(), sources.begin(), sources.end());
    // The defaults are included, so the wait lasts until the server has also picked another
    // default.
    listed.push_back(default_sink());
    listed.push_back(default_source());
    for (const auto& name : names) {
      if (std::find(listed.begin(), listed.end(), name) != listed.end()) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kSafetyNet;
  while (still_there()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the devices of module " + target + " stayed after unloading it");
    }
    std::this_thread::sleep_for(10ms);
  }
}

namespace {

// Waits until `read` answers `name`; false when it has not within the safety net.
template <typename Read>
bool settles_on(const std::string& name, Read read) {
  // Polls every 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + kSafetyNet;
  while (read() != name) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A default's name as pactl prints it; PipeWire names a missing default by its
// placeholder, PulseAudio prints nothing.
std::string default_name(const CommandResult& r) {
  // A failed pactl gives an empty name, the same as no default.
  if (r.exit_code != 0) return {};
  auto name = trim(r.output);
  if (name == "@DEFAULT_SINK@" || name == "@DEFAULT_SOURCE@") return {};
  return name;
}

}  // namespace

void PulseServer::set_default_sink(const std::string& name) {
  // Throws when pactl fails, or when the server does not report the new default within kSafetyNet.
  auto r = pactl({"set-default-sink", name});
  if (r.exit_code != 0) throw std::runtime_error("set-default-sink failed: " + trim(r.output));
  if (!settles_on(name, [&] { return default_sink(); })) {
    throw std::runtime_error("set-default-sink " + name + ": the server kept " + default_sink());
  }
}

void PulseServer::set_default_source(const std::string& name) {
  // Throws when pactl fails, or when the server does not report the new default within kSafetyNet.
  auto r = pactl({"set-default-source", name});
  if (r.exit_code != 0) throw std::runtime_error("set-default-source failed: " + trim(r.output));
  if (!settles_on(name, [&] { return default_source(); })) {
    throw std::runtime_error("set-default-source " + name + ": the server kept " +
                             default_source());
  }
}

std::string PulseServer::default_sink() const {
  return default_name(pactl({"get-default-sink"}));
}

std::string PulseServer::default_source() const {
  return default_name(pactl({"get-default-source"}));
}

std::size_t PulseServer::feed_pipe(const std::string& fifo, const std::vector<char>& bytes) {
  // Opening a FIFO for writing blocks until the pipe source opens it for reading; if the open
  // fails, nothing is written and 0 is returned.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // All of it in the pipe at once where the system allows: PipeWire's pipe
  // source runs on the server's clock and plays silence whenever a busy
  // machine keeps this writer from refilling the pipe in time; PulseAudio's
  // waits for the data.
  ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
  // The pipe size is capped at 1 MiB, about 32 s of 16 kHz mono 16-bit audio (32,000 bytes per
  // second); the fcntl result is not checked. The loop retries on EINTR, stops on any other
  // failure or zero write, and returns the bytes written.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done;
}

void PulseServer::freeze() {
  // Stops only the protocol server (pid_); PipeWire's helpers keep running. end_process sends
  // SIGCONT, so a frozen server can still be ended.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void PulseServer::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace vx::testing

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer is detected through GCC's macro or through clang's __has_feature.
#define VX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_TSAN 1
#endif
#endif

#ifdef VX_TSAN
// libpulse is not built with ThreadSanitizer and recycles its packets and
// buffers between its threads through lock-free lists that the tool cannot
// see, so memory functions called from inside it (memcpy, recvmsg, ...) look
// like races. Accesses made from uninstrumented libraries are left out; their
// locks still count, and every access of our own code is still checked.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}
#endif
