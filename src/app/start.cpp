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
#include "app/embedded_assets.h"
#include "app/setup.h"
#include "channel/linger.h"
#include "shell/shell.h"
#include "transcribe/kernels.h"

namespace vx::app {

namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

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

  auto built = builder.build(create_config());
  if (auto* error = std::get_if<shell::BuildError>(&built)) {
    fail("Vexmoor failed to start: " + error->description);
  }
  auto& application = std::get<std::unique_ptr<shell::Application>>(built);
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
