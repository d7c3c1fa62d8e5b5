// A private sound server speaking the PulseAudio protocol, for tests. Each
// PulseServer starts its own server with a runtime folder and home of its own
// under a temp folder and no sink or source until the test adds one, and points
// this process's libpulse clients at it through PULSE_SERVER. Destroying it
// stops every process it started (by id), removes the folder and restores
// PULSE_SERVER.
//
// Two servers are supported: the PulseAudio daemon (`pulseaudio`), and
// PipeWire with its PulseAudio service (a private session bus, `pipewire`,
// `wireplumber` and `pipewire-pulse`). The environment variable
// VX_SOUND_SERVER ("pulseaudio", the default, or "pipewire") chooses the one a
// default-constructed PulseServer starts, so that the same tests run on both.
//
// Typical use in a fixture (VX_UNAVAILABLE is in support/ci.h):
//   void SetUp() override {
//     if (!server_.started()) VX_UNAVAILABLE(server_.skip_reason());
//     server_.add_null_sink("speakers", "Speakers");
//   }
// Declare the server before any member that holds a libpulse connection, so
// that it is destroyed last.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx::testing {

// What a command-line tool printed and how it ended.
struct CommandResult {
  int exit_code = -1;  // -1 when the tool could not be run or was killed
  std::string output;  // stdout and stderr together
};

// Runs `argv` (argv[0] looked up on PATH) and waits for it.
CommandResult run_command(const std::vector<std::string>& argv);

class SourceRecorder;

enum class SoundServer { PulseAudio, PipeWire };

// The server VX_SOUND_SERVER names; PulseAudio when unset. An unknown name
// throws std::invalid_argument, so that a typo cannot quietly test the other one.
SoundServer sound_server_from_environment();
// "pulseaudio" or "pipewire".
const char* sound_server_name(SoundServer server);

class PulseServer {
 public:
  PulseServer();  // the server VX_SOUND_SERVER names
  explicit PulseServer(SoundServer server);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool started() const { return started_; }
  // Why the server is not running (the tool's output included); empty when it is.
  const std::string& skip_reason() const { return skip_reason_; }
  // "unix:<socket>", the value put into PULSE_SERVER.
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_; }
  SoundServer server() const { return server_; }

  // Runs `pactl` against this server with the given arguments.
  CommandResult pactl(const std::vector<std::string>& args) const;

  // Loads a null sink (a speaker that plays into its monitor source
  // "<name>.monitor"); returns the module index. Throws std::runtime_error on
  // failure, as do the other loaders and setters below.
  std::string add_null_sink(const std::string& name, const std::string& description);

  // Loads a source fed by a FIFO; returns the FIFO's path. Write raw interleaved
  // samples of `format` (a PulseAudio sample format name: "float32le", "s16le",
  // "u8", "s32le", ...) at `rate` Hz with `channels` channels into it.
  std::string add_pipe_source(const std::string& name, const std::string& description,
                              std::uint32_t rate, std::uint32_t channels,
                              const std::string& format);

  // Unloads a module: a name given to add_null_sink/add_pipe_source, a module
  // index, or a module name such as "module-null-sink" (all of its instances).
  void unload(const std::string& module);

  // Writes all of `bytes` into a pipe source's FIFO (blocking until the server
  // opens it); returns how many bytes went in.
  static std::size_t feed_pipe(const std::string& fifo, const std::vector<char>& bytes);

  void set_default_sink(const std::string& name);
  void set_default_source(const std::string& name);

  // Setting a default waits until the server reports it, and unloading waits
  // until the module's devices are gone: PipeWire's session manager applies
  // both a moment after the command has returned.

  // The server's current default sink and source names; empty when none.
  std::string default_sink() const;
  std::string default_source() const;

  // Stops the server process in its tracks (SIGSTOP), as a hung sound server
  // would be, and lets it go on again (SIGCONT).
  void freeze();
  void resume();

 private:
  std::string load_module(const std::vector<std::string>& args);
  void start_pulseaudio();
  void start_pipewire();
  // Waits until the server answers on its socket; false (with skip_reason_
  // set) when it ended or did not answer in time.
  bool wait_until_answering(const std::filesystem::path& socket);
  // Gives the server a moment to make `name` its default sink (or source).
  void settle_default(bool sink, const std::string& name);
  void stop();

  SoundServer server_ = SoundServer::PulseAudio;
  bool started_ = false;
  std::string skip_reason_;
  std::filesystem::path folder_;
  std::string address_;
  pid_t pid_ = -1;  // the process that serves the PulseAudio protocol
  // Processes it needs (session bus, PipeWire, session manager), in start order.
  std::vector<pid_t> helpers_;
  std::optional<std::string> previous_pulse_server_;
  std::map<std::string, std::string> modules_by_name_;  // device name -> module index
  // A low-latency stream on each null sink's monitor, so that the sink renders
  // in small blocks and a recording hears sound as soon as it plays.
  std::map<std::string, std::unique_ptr<SourceRecorder>> keepers_;
};

// Audio recorded from a source (for example a sink's monitor).
struct Recording {
  std::vector<float> samples;  // interleaved when channels > 1
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

// Records a source of the server as float32 samples at a chosen rate and
// channel count (the server converts). start() returns once the stream is
// recording; stop() ends it and returns everything captured in between.
class SourceRecorder {
 public:
  SourceRecorder(const PulseServer& server, std::string source, std::uint32_t rate = 48000,
                 std::uint32_t channels = 1);
  ~SourceRecorder();
  SourceRecorder(const SourceRecorder&) = delete;
  SourceRecorder& operator=(const SourceRecorder&) = delete;

  // Throws std::runtime_error when the stream cannot start.
  void start();
  Recording stop();

  // Samples captured so far (per channel frames times channels).
  std::size_t captured() const;
  // Waits until at least `samples` have been captured or `timeout` passes.
  bool wait_for(std::size_t samples, std::chrono::milliseconds timeout) const;

 private:
  friend class PulseServer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The monitor source of a sink.
inline std::string monitor_of(const std::string& sink) {
  return sink + ".monitor";
}

}  // namespace vx::testing
