#include "app/start.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/commands.h"
#include "app/config.h"
#include "app/data_folder.h"
#include "app/embedded_assets.h"
#include "app/instance.h"
#include "app/setup.h"
#include "channel/linger.h"
#include "shell/shell.h"
#include "transcribe/kernels.h"

namespace vx::app {

namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

// How long a start waits for the process that holds its application id on
// the session bus to answer. That process answers from its main loop; a long
// command, or the wait for saves at its end, can keep it from answering.
constexpr std::chrono::milliseconds kReachBound{5'000};
// How long a start waits for the data folder's lock: a process that has just
// ended (its answer on the bus failed for that reason) may still be letting
// go of it.
constexpr std::chrono::milliseconds kLockPatience{500};

struct ConfigJob {
  std::optional<shell::Config> config;
  std::string error;
};

void* build_config(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->config = build_app_context(embedded_assets(), embedded_assets_icon());
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(101);
}

// Creates the configuration on a thread with an 8 MiB stack and waits for it.
shell::Config create_config() {
  ConfigJob job;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kConfigStackBytes);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, build_config, &job);
    pthread_attr_destroy(&attr);
    if (rc == 0) rc = pthread_join(thread, nullptr);
  }
  if (rc != 0) {
    fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  if (!job.config) fail("failed to create the application configuration: " + job.error);
  return std::move(*job.config);
}

// One process at a time uses a data folder. A start whose folder is already
// in use by a process it can reach through the session bus asks that one to
// show its window and ends with 0; one that cannot reach it says so and ends
// with 101. Either way it has opened no window and read or written no data
// file. Returns the folder's lock, which the process keeps until it ends;
// nothing when there is no folder to lock (the setup hook then says why the
// program cannot start) or the lock file cannot be used (said on stderr).
std::optional<FolderLock> claim_data_folder(shell::Application& application,
                                            const std::string& identifier) {
  const HomeLookup lookup = system_home_lookup();
  const auto resolved = resolve_data_folder(lookup, identifier);
  const auto* folder = std::get_if<std::filesystem::path>(&resolved);
  if (!folder) return std::nullopt;
  const std::string id = instance_id(identifier, *folder, default_data_folder(lookup, identifier));
  if (application.register_instance(id, kReachBound) == shell::Instance::Forwarded) {
    exit_when_done(0);
  }
  if (create_data_folder(*folder)) return std::nullopt;
  auto taken = FolderLock::take(*folder, kLockPatience);
  if (auto* busy = std::get_if<FolderLock::Busy>(&taken)) {
    std::fprintf(stderr, "%s\n", already_running_message(*folder, busy->holder).c_str());
    exit_when_done(101);
  }
  if (auto* error = std::get_if<FolderLock::Error>(&taken)) {
    std::fprintf(stderr,
                 "[data] %s could not be locked (%s); another Vexmoor started with this data "
                 "folder would not be stopped\n",
                 (*folder / kLockFileName).c_str(), error->reason.c_str());
    return std::nullopt;
  }
  return std::move(std::get<FolderLock>(taken));
}

}  // namespace

void run_app(const StartOptions& options) {
  // First of all: none of the program's own code needs more than baseline
  // x86-64, and the speech kernels are loaded only once the processor is
  // known to run them. On a processor that none suits, this says so instead
  // of a session dying on an illegal instruction.
  if (const auto& kernels = transcribe::load_cpu_kernels(); kernels.variant.empty()) {
    fail("Vexmoor failed to start: " + kernels.problem);
  }
  shell::Builder builder;
  builder.plugin(shell::Plugin::Dialog)
      .setup(setup_app)
      .invoke_handler([extra = options.extra_commands](shell::Request& req) {
        return (extra && extra(req)) || invoke_handler(req);
      })
      .allow_automation(options.allow_automation);

  shell::Config config = create_config();
  const std::string identifier = config.identifier;
  auto built = builder.build(std::move(config));
  if (auto* error = std::get_if<shell::BuildError>(&built)) {
    fail("Vexmoor failed to start: " + error->description);
  }
  auto& application = std::get<std::unique_ptr<shell::Application>>(built);
  // Before the window and before any data file is read.
  const auto folder_lock = claim_data_folder(*application, identifier);
  // Returns once the window is gone, however the user left.
  exit_when_done(application->run());
}

void exit_when_done(int code, std::chrono::milliseconds bound) {
  const auto left = channel::wait_for_lingering(std::chrono::steady_clock::now() + bound);
  if (!left.empty()) {
    std::string names;
    for (const auto& what : left) names += (names.empty() ? "" : "; ") + what;
    std::fprintf(stderr, "[exit] still unfinished after %lld ms, left undone: %s\n",
                 static_cast<long long>(bound.count()), names.c_str());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace vx::app
