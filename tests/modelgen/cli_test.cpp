// vx-modelgen as someone trying it by hand runs it: help and mistakes in the
// arguments answer with the usage and write nothing, least of all a file
// named like the option that was mistyped.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// exit_code stays -1 when the fork or the wait fails, or when the tool did not exit normally, e.g.
// it was killed by a signal.
struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

// A log that was never created reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the tool with `args` in `folder`, its output kept beside it.
Outcome run_in(const fs::path& folder, const fs::path& logs, const std::vector<std::string>& args) {
  // VX_MODELGEN_BINARY serves both as the path execv runs and as the tool's argv[0].
  std::vector<std::string> argv = {VX_MODELGEN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // The char pointers point into the strings of argv, which stay alive until execv. The list is
  // built before fork, so the child only redirects and executes.
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  const auto out = logs / "out", err = logs / "err";
  const pid_t pid = fork();
  // In the child, output and errors go to files in the logs folder, and the working directory
  // becomes the folder under test. A relative OUTPUT therefore lands there, and that folder holds
  // nothing else.
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0 ||
        chdir(folder.c_str()) != 0) {
      // 127 marks a setup failure in the child; _exit skips the atexit handlers and stream buffers
      // that fork copied from the parent.
      _exit(127);
    }
    execv(c_argv[0], c_argv.data());
    _exit(127);
  }
  Outcome run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  run.out = read_text(out);
  run.err = read_text(err);
  return run;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(ModelgenCli, HelpAndMistakesAnswerTheUsageAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool usage_on_stdout;  // else on stderr, after what was wrong
    std::string why;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, true, ""},
      {{"-h"}, 0, true, ""},
      {{"model.bin", "--help"}, 0, true, ""},
      {{}, 2, false, "no output file"},
      {{"--hlep"}, 2, false, "unknown option --hlep"},
      {{"model.bin", "-x"}, 2, false, "unknown option -x"},
      {{"--tiny", "model.bin"}, 2, false, "unknown option --tiny"},
      {{"model.bin", "--state"}, 2, false, "--state needs a positive number"},
      {{"model.bin", "--layers", "0"}, 2, false, "--layers needs a positive number"},
      {{"model.bin", "--text"}, 2, false, "--text needs the text"},
      {{"model.bin", "other.bin"}, 2, false, "one output file only, not also other.bin"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("vx-modelgen" + shown);
    // Every case gets fresh folders, so a file left by one case cannot hide or fail another.
    vx::testing::TempFolder folder, logs;
    const Outcome run = run_in(folder.path(), logs.path(), c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    const std::string& usage_stream = c.usage_on_stdout ? run.out : run.err;
    EXPECT_TRUE(usage_stream.find("usage: vx-modelgen OUTPUT") != std::string::npos)
        << usage_stream;
    if (c.usage_on_stdout) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "");
      // starts_with pins the exact reason line that comes before the usage refuse() appends.
      EXPECT_TRUE(run.err.starts_with("vx-modelgen: " + c.why + "\n")) << run.err;
    }
    // The streamed message is only built when the check fails, so element 0 exists whenever it is
    // read.
    EXPECT_TRUE(files_in(folder.path()).empty()) << "wrote " << files_in(folder.path())[0];
  }
}

TEST(ModelgenCli, OptionsMayComeBeforeTheOutputFile) {
  vx::testing::TempFolder folder, logs;
  // " Hello there" is taken as --text's value even though it comes first, because value() consumes
  // the next argument whatever it is.
  const Outcome run = run_in(folder.path(), logs.path(), {"--text", " Hello there", "model.bin"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(files_in(folder.path()), std::vector<std::string>{"model.bin"});
  // The default model's token embedding alone is 64 × 51,864 F16 values, 6,638,592 bytes, so a
  // file above a million bytes means the tensors were written.
  EXPECT_GT(fs::file_size(folder.path() / "model.bin"), 1'000'000u);
}

}  // namespace
