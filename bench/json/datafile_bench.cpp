// Starting over a damaged data file, at sizes up to the read cap: the first
// start, which keeps a copy, and each later start over the same damage, with
// the bytes every start adds to the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "json/datafile.h"

namespace vx::datafile {
namespace {

namespace fs = std::filesystem;

// A folder with a damaged stats.json of `mib` MiB in it.
struct DamagedFolder {
  explicit DamagedFolder(std::int64_t mib)
      : dir(fs::temp_directory_path() / ("vx-datafile-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string chunk(1 << 20, 'x');
    chunk[0] = '{';
    std::ofstream out(file(), std::ios::binary);
    for (std::int64_t i = 0; i < mib; ++i) out << chunk;
  }
  ~DamagedFolder() { fs::remove_all(dir); }
  fs::path file() const { return dir / "stats.json"; }

  // The bytes of every copy in the folder.
  std::uintmax_t copies() const {
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != "stats.json") bytes += fs::file_size(e.path());
    }
    return bytes;
  }
  void remove_copies() const {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != "stats.json") fs::remove(e.path());
    }
  }

  fs::path dir;
};

// Keeps what each start says on standard error out of the figures' output.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

void BM_FirstStartOverDamage(benchmark::State& state) {
  DamagedFolder folder(state.range(0));
  QuietStderr quiet;
  for (auto _ : state) {
    state.PauseTiming();
    folder.remove_copies();
    ::sync();
    state.ResumeTiming();
    keep_damaged_copy(folder.file(), "damaged");
  }
  state.counters["MiB_added"] = static_cast<double>(folder.copies()) / (1 << 20);
}
BENCHMARK(BM_FirstStartOverDamage)->Arg(1)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LaterStartOverTheSameDamage(benchmark::State& state) {
  DamagedFolder folder(state.range(0));
  QuietStderr quiet;
  keep_damaged_copy(folder.file(), "damaged");
  const auto before = folder.copies();
  std::int64_t starts = 0;
  for (auto _ : state) {
    keep_damaged_copy(folder.file(), "damaged");
    ++starts;
  }
  state.counters["MiB_added_per_start"] =
      static_cast<double>(folder.copies() - before) / (1 << 20) / static_cast<double>(starts);
}
BENCHMARK(BM_LaterStartOverTheSameDamage)
    ->Arg(1)
    ->Arg(200)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vx::datafile
