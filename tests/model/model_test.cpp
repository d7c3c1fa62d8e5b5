/*
 * Tests the model table, where model files and their partial downloads live, when a file counts as
 * installed, and how raw path bytes are made printable. The installed check runs against a small
 * made-up table, so that files of a few dozen bytes can sit on either side of its minimum. Those
 * files live in a fresh folder from mkdtemp, which is removed at the end.
 */
#include "model/model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace vx::model {
namespace {

namespace fs = std::filesystem;
using settings::ModelSize;

TEST(ModelTable, RowsInOrderWithNinetyPercentMinimum) {
  const auto table = model_files();
  ASSERT_EQ(table.size(), 3u);
  const ModelSize sizes[] = {ModelSize::Tiny, ModelSize::Base, ModelSize::Small};
  const char* names[] = {"ggml-tiny.en.bin", "ggml-base.en.bin", "ggml-small.en.bin"};
  const std::uint64_t expected[] = {77'700'000, 147'950'000, 487'600'000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(table[i].size, sizes[i]);
    EXPECT_EQ(table[i].file_name, names[i]);
    EXPECT_EQ(table[i].expected_bytes, expected[i]);
    // Multiplying both sides keeps the check in integers: the minimum is exactly nine tenths of
    // the expected size, e.g. 69,930,000 for tiny's 77,700,000.
    EXPECT_EQ(table[i].minimum_bytes * 10, table[i].expected_bytes * 9);
  }
}

TEST(ModelTable, PathsLiveInTheModelsFolder) {
  // The partial download sits beside the model, with .bin swapped for .part.
  EXPECT_EQ(model_path("/data", ModelSize::Base), fs::path("/data/models/ggml-base.en.bin"));
  EXPECT_EQ(partial_path(model_path("/data", ModelSize::Base)),
            fs::path("/data/models/ggml-base.en.part"));
}

TEST(ModelInstalled, OnlyAFileLongerThanTheMinimumCounts) {
  // mkdtemp rewrites the X's in this buffer in place, so it must be a writable array.
  char pattern[] = "/tmp/vx-model-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path data = pattern;
  const std::vector<ModelFile> table = {{ModelSize::Tiny, "ggml-tiny.en.bin", 100, 90},
                                        {ModelSize::Base, "ggml-base.en.bin", 200, 180},
                                        {ModelSize::Small, "ggml-small.en.bin", 400, 360}};
  const fs::path file = model_path(data, table[0]);
  fs::create_directories(file.parent_path());
  // Makes or truncates the file, then sets its length to n; only the size matters, not the
  // contents.
  auto write = [](const fs::path& p, std::uintmax_t n) {
    std::ofstream(p).close();
    fs::resize_file(p, n);
  };

  EXPECT_FALSE(is_model_installed(data, ModelSize::Tiny, table)) << "missing";
  write(file, 89);
  EXPECT_FALSE(is_model_installed(data, ModelSize::Tiny, table)) << "short";
  write(file, 90);
  // The size must be strictly greater than the minimum: 90 against a minimum of 90 is still not
  // installed.
  EXPECT_FALSE(is_model_installed(data, ModelSize::Tiny, table)) << "exactly the minimum";
  write(file, 91);
  EXPECT_TRUE(is_model_installed(data, ModelSize::Tiny, table)) << "longer";
  EXPECT_FALSE(is_model_installed(data, ModelSize::Base, table)) << "other size";

  // A link is followed to its target.
  write(data / "real.bin", 500);
  // The link's own size is not what counts: its 500-byte target passes Base's minimum of 180.
  fs::create_symlink(data / "real.bin", model_path(data, table[1]));
  EXPECT_TRUE(is_model_installed(data, ModelSize::Base, table)) << "link to a long file";
  fs::create_symlink(data / "gone.bin", model_path(data, table[2]));
  EXPECT_FALSE(is_model_installed(data, ModelSize::Small, table)) << "dangling link";

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(is_model_installed(data, ModelSize::Tiny, table)) << "directory";

  // Root can search a folder without permission bits, so this case would not fail there; it runs
  // only for other users.
  if (::geteuid() != 0) {
    fs::remove(file);
    write(file, 95);
    fs::permissions(file.parent_path(), fs::perms::none);
    EXPECT_FALSE(is_model_installed(data, ModelSize::Tiny, table)) << "unsearchable folder";
    // Permissions are restored before remove_all, which could not otherwise enter the folder.
    fs::permissions(file.parent_path(), fs::perms::owner_all);
  }
  fs::remove_all(data);
}

TEST(DisplayPath, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string raw, shown;
  } cases[] = {
      {"/home/zoë/models", "/home/zoë/models"},
      {"/tmp/a\xff"
       "b",
       "/tmp/a\xEF\xBF\xBD"
       "b"},
      {"/tmp/\xC3", "/tmp/\xEF\xBF\xBD"},
      {"/tmp/\xED\xA0\x80", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A sequence cut short, at the end or by a plain byte, is one replacement.
      {"/tmp/\xE2\x82", "/tmp/\xEF\xBF\xBD"},
      {"/tmp/\xE2\x82x/\xF0\x9F\x98", "/tmp/\xEF\xBF\xBDx/\xEF\xBF\xBD"},
      {"/tmp/\xC0\xAF", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // The raw bytes go into the failure message, so a failing case shows which input it was.
  for (const auto& c : cases) EXPECT_EQ(display_path(c.raw), c.shown) << c.raw;
}

}  // namespace
}  // namespace vx::model
