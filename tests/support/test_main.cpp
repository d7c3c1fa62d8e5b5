// The main of every test program: runs the tests, then names each that
// skipped with its reason, on standard output and, when VX_SKIP_LOG names a
// folder, in the file "skipped.tsv" there (one line per test: program, test,
// sound server or "-", reason, apart by tabs), so that scripts/test.sh can list every skip of a
// run, those inside a program that CTest counts as one test included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

// One line of text: tabs and line breaks of the reason become spaces.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string skip_reason(const testing::TestResult& result) {
  std::string reason;
  for (int i = 0; i < result.total_part_count(); ++i) {
    const auto& part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    if (!reason.empty()) reason += "; ";
    reason += part.message();
  }
  return one_line(reason.empty() ? "no reason given" : reason);
}

void record_skips(const std::string& program) {
  std::string lines;
  const auto& unit = *testing::UnitTest::GetInstance();
  const char* server = std::getenv("VX_SOUND_SERVER");
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const auto& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const auto& info = *suite.GetTestInfo(t);
      if (!info.should_run() || !info.result()->Skipped()) continue;
      const std::string name = std::string(suite.name()) + "." + info.name();
      const std::string reason = skip_reason(*info.result());
      std::cout << "[vx] skipped " << name << ": " << reason << "\n";
      lines +=
          program + "\t" + name + "\t" + (server && *server ? server : "-") + "\t" + reason + "\n";
    }
  }
  std::cout.flush();
  const char* folder = std::getenv("VX_SKIP_LOG");
  if (lines.empty() || folder == nullptr || *folder == '\0') return;
  // One write in append mode: the lines of programs that CTest runs side by
  // side do not interleave.
  const auto file = std::filesystem::path(folder) / "skipped.tsv";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
    std::cerr << "[vx] could not record the skips in " << file << "\n";
    if (fd >= 0) ::close(fd);
    std::exit(1);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  record_skips(std::filesystem::path(argv[0]).filename().string());
  return code;
}
