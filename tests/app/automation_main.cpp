// The program with automation allowed, for the WebDriver tests, plus two
// commands of its own: emitting an event from another thread, and telling
// when the process started.
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/start.h"

namespace {

// Milliseconds since the epoch at which this process was started.
double process_start_ms() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) rest >> field;  // field 22 is the start time
  unsigned long long ticks = 0;
  rest >> ticks;
  timespec boot{}, real{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &real);
  double since_start_ms =
      (static_cast<double>(boot.tv_sec) * 1e3 + static_cast<double>(boot.tv_nsec) / 1e6) -
      static_cast<double>(ticks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(real.tv_sec) * 1e3 + static_cast<double>(real.tv_nsec) / 1e6 -
         since_start_ms;
}

bool test_commands(vx::shell::Request& req) {
  if (req.name() == "test_emit") {
    auto event = req.arg("event", vx::json::read_string);
    std::string payload = vx::json::to_compact(req.args().value("payload", vx::json::Value()));
    auto sink = req.app().events();
    std::thread([&] { sink->emit(event, payload); }).join();
    req.resolve(nullptr);
    return true;
  }
  if (req.name() == "test_process") {
    vx::json::Value v = vx::json::Value::object();
    v["pid"] = getpid();
    v["startedAtMs"] = process_start_ms();
    req.resolve(v);
    return true;
  }
  return false;
}

}  // namespace

int main() {
  vx::app::run_app({.allow_automation = true, .extra_commands = test_commands});
}
