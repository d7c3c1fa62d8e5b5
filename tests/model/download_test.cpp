#include "model/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "model/https_server.h"
#include "support/bounded.h"

namespace vx::model {
namespace {

namespace fs = std::filesystem;
using settings::ModelSize;
using testing::HttpsServer;
using namespace std::chrono_literals;

// Path prefix every request target must carry. source() appends it to the server origin, and the
// first test compares the request target against it plus the tiny file name.
constexpr std::string_view kRepoPath = "/ggerganov/whisper.cpp/resolve/main/";

// Small stand-ins for the real sizes, so that whole downloads take no time.
const std::vector<ModelFile> kSmallTable = {
    {ModelSize::Tiny, "ggml-tiny.en.bin", 10'000, 9'000},
    {ModelSize::Base, "ggml-base.en.bin", 20'000, 18'000},
    {ModelSize::Small, "ggml-small.en.bin", 40'000, 36'000},
};

// Returns 0 instead of throwing when the file is missing or unreadable, so a test can compare
// lengths of files that may not exist.
std::uint64_t file_length(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// True only when the file holds exactly length bytes and byte i equals
// HttpsServer::pattern_byte(i) for every i. A truncated, padded or reordered copy therefore fails,
// and a missing file reads as empty.
bool has_pattern(const fs::path& p, std::uint64_t length) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != length) return false;
  for (std::uint64_t i = 0; i < length; ++i) {
    if (bytes[i] != HttpsServer::pattern_byte(i)) return false;
  }
  return true;
}

// Fixture giving each test its own temporary root. The server writes its CA file there, and models
// go under root_/data.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the name must live in a writable array; afterwards
    // the array holds the created directory's path.
    char pattern[] = "/tmp/vx-download-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    data_ = root_ / "data";
    fs::create_directories(data_);
    // Built after root_ exists, because the constructor writes test-ca.pem into that folder.
    server_ = std::make_unique<HttpsServer>(root_);
    state_ = std::make_shared<DownloadState>();
  }
  void TearDown() override {
    // The server thread is stopped and joined before the folder holding its CA file is removed.
    server_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  DownloadSource source() const {
    DownloadSource s;
    // Requests go to the local origin while host stays models.test, the name the tests expect in
    // the unreachable-host message. ca_file lets the self-signed certificate be trusted. The stall
    // limits keep the defaults checked by the first test.
    s.base_url = server_->origin() + std::string(kRepoPath);
    s.host = "models.test";
    s.table = kSmallTable;
    s.ca_file = server_->ca_file();
    s.connect_timeout = 5s;
    return s;
  }

  // Runs the download on this thread, as the command's thread would.
  void run(ModelSize size, DownloadSource s) {
    // The flag is set and the error cleared before the call, so the flag and error read afterwards
    // describe this run only.
    state_->downloading = true;
    {
      std::lock_guard lock(state_->error_mutex);
      state_->error.reset();
    }
    // Returns only after the job ends; the tests then expect downloading to be false again.
    download_model(DownloadJob{data_, size, state_, std::move(s)});
  }
  void run(ModelSize size = ModelSize::Tiny) { run(size, source()); }

  // Copies the error under its mutex, because the download thread may write it.
  std::optional<std::string> error() {
    std::lock_guard lock(state_->error_mutex);
    return state_->error;
  }

  // Waits for the detached thread to clear the flag.
  bool wait_done(std::chrono::seconds limit = 20s) {
    // Polls every 5 ms and returns false if the flag is still set at the deadline, so a caller can
    // ASSERT instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (state_->downloading.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Uses the same path helpers as the downloader, with kSmallTable, so tests look exactly where it
  // writes.
  fs::path model(ModelSize size = ModelSize::Tiny) const {
    return model_path(data_, model_file(size, kSmallTable));
  }
  // The partial file's path is derived from the model path.
  fs::path partial(ModelSize size = ModelSize::Tiny) const { return partial_path(model(size)); }

  fs::path root_, data_;
  std::unique_ptr<HttpsServer> server_;
  std::shared_ptr<DownloadState> state_;
};

// Checks the defaults a plain DownloadSource carries; source() overrides all of them here except
// the stall limits.
TEST_F(Download, ApplicationSourceIsThePublicModelHost) {
  DownloadSource s;
  EXPECT_EQ(s.base_url, "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/");
  EXPECT_EQ(s.host, "huggingface.co");
  EXPECT_FALSE(s.ca_file);
  EXPECT_EQ(s.stall_bytes_per_second, 1024);
  EXPECT_EQ(s.stall_time, 60s);
  ASSERT_EQ(s.table.size(), 3u);
  EXPECT_EQ(s.table[1].file_name, "ggml-base.en.bin");
}

TEST_F(Download, CompleteBodyIsInstalledWithItsLengthAsTotal) {
  server_->set_handler([](const HttpsServer::Request&) {
    // Fields are status, Content-Length, body bytes actually sent, Location, and the byte count
    // after which to hold. A 12'345-byte length exceeds the table's 10'000 and becomes the total.
    return HttpsServer::Response{200, 12'345, 12'345, {}, {}};
  });
  run();
  EXPECT_EQ(error(), std::nullopt);
  EXPECT_FALSE(state_->downloading.load());
  EXPECT_TRUE(has_pattern(model(), 12'345));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_TRUE(is_model_installed(data_, ModelSize::Tiny, kSmallTable));
  EXPECT_EQ(state_->progress.downloaded.load(), 12'345u);
  EXPECT_EQ(state_->progress.total.load(), 12'345u);

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The query string is appended after the table's file name.
  EXPECT_EQ(requests[0].target, std::string(kRepoPath) + "ggml-tiny.en.bin?download=true");
  EXPECT_EQ(requests[0].user_agent, "Vexmoor/0.1.4");
}

TEST_F(Download, BodyLengthDecidesTotalAndAcceptance) {
  const auto early = [](const char* bytes) {
    return "The model download finished early (" + std::string(bytes) +
           " bytes). Check your connection and try again.";
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> content_length;
    std::uint64_t body;
    std::uint64_t total;  // after the download
    std::optional<std::string> error;
  } cases[] = {
      // Absent: the table's expected bytes stay the total.
      {"no length", std::nullopt, 9'500, 10'000, std::nullopt},
      // Zero: the total is 0 and the empty file is too short to keep.
      {"length zero", 0, 0, 0, early("0")},
      {"more than expected", 15'000, 15'000, 15'000, std::nullopt},
      {"ends early, honest length", 1'234, 1'234, 1'234, early("1234")},
      {"ends early, no length", std::nullopt, 8'999, 10'000, early("8999")},
      {"exactly the minimum", 9'000, 9'000, 9'000, std::nullopt},
  };
  // Each case removes the model first, so every case starts with nothing installed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(model());
    // The handler captures c by reference; it is only called during run() inside this iteration.
    server_->set_handler([&](const HttpsServer::Request&) {
      return HttpsServer::Response{200, c.content_length, c.body, {}, {}};
    });
    run();
    // Worked example, "ends early, no length": with no Content-Length the total stays at the
    // table's 10'000. The 8'999 bytes fall below the 9'000 minimum, so the error quotes 8999. In
    // "exactly the minimum", 9'000 bytes are accepted.
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(state_->progress.total.load(), c.total);
    EXPECT_EQ(state_->progress.downloaded.load(), c.body);
    // A rejected file is deleted; an accepted one is moved into place.
    EXPECT_EQ(fs::exists(model()), !c.error);
    EXPECT_FALSE(fs::exists(partial()));
    const auto status = download_status_of(*state_);
    EXPECT_FALSE(status.active);
    // With a zero total the status fraction must be 0 rather than the result of a division.
    if (c.total == 0) {
      EXPECT_EQ(status.fraction, 0.0f);
    }
  }
  // Accepted at exactly the minimum, yet installed wants more than that.
  EXPECT_EQ(file_length(model()), 9'000u);
  // A 9'000-byte file is kept but not installed, while InstalledModelIsLeftAlone shows that 9'001
  // bytes counts as installed.
  EXPECT_FALSE(is_model_installed(data_, ModelSize::Tiny, kSmallTable));
}

TEST_F(Download, ConnectionLostMidBodyIsAnInterruption) {
  // The server promises more than it sends and closes.
  server_->set_handler([](const HttpsServer::Request&) {
    // Content-Length says 10'000 but only 4'000 bytes are sent before the close. That counts as an
    // interruption, and the partial file is kept.
    return HttpsServer::Response{200, 10'000, 4'000, {}, {}};
  });
  run();
  EXPECT_EQ(error(), "The model download was interrupted");
  EXPECT_TRUE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(model()));
}

// All four cases expect the same message, no partial file, downloaded reset from its preset 77 to
// 0, and the total set to the table's 10'000.
TEST_F(Download, HostFailuresCreateNoPartialFile) {
  const std::string unreachable = "Could not reach models.test to download the speech model";
  struct Case {
    const char* name;
    std::function<HttpsServer::Response(const HttpsServer::Request&)> handler;
    bool trust_certificate;
  } cases[] = {
      {"not found",
       [](const HttpsServer::Request&) {
         return HttpsServer::Response{404, 9, 9, {}, {}};
       },
       true},
      {"server error",
       [](const HttpsServer::Request&) {
         return HttpsServer::Response{503, 0, 0, {}, {}};
       },
       true},
      {"redirect loop",
       [](const HttpsServer::Request& r) {
         // Each reply redirects to a target one character longer, so the chain never ends on its
         // own; the test expects it reported as unreachable.
         return HttpsServer::Response{302, 0, 0, r.target + "x", {}};
       },
       true},
      {"untrusted certificate",
       [](const HttpsServer::Request&) {
         return HttpsServer::Response{200, 10'000, 10'000, {}, {}};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_handler(c.handler);
    state_->progress.downloaded = 77;
    auto s = source();
    // Without ca_file the self-signed certificate cannot be verified. The server's handshake then
    // fails before it records any request.
    if (!c.trust_certificate) s.ca_file.reset();
    run(ModelSize::Tiny, s);
    EXPECT_EQ(error(), unreachable);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(model()));
    EXPECT_EQ(state_->progress.downloaded.load(), 0u);
    EXPECT_EQ(state_->progress.total.load(), 10'000u);
  }
}

TEST_F(Download, RedirectsAreFollowed) {
  server_->set_handler([](const HttpsServer::Request& r) {
    // The first request gets a relative Location; the second, under /cdn/, gets the body. Two
    // requests are expected in all.
    if (r.target.starts_with("/cdn/")) return HttpsServer::Response{200, 10'500, 10'500, {}, {}};
    return HttpsServer::Response{302, 0, 0, "/cdn/blob", {}};
  });
  run();
  EXPECT_EQ(error(), std::nullopt);
  EXPECT_TRUE(has_pattern(model(), 10'500));
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(Download, FileSystemFailuresNameTheirPlace) {
  server_->set_handler([](const HttpsServer::Request&) {
    return HttpsServer::Response{200, 10'000, 10'000, {}, {}};
  });
  {
    SCOPED_TRACE("models folder blocked by a file");
    // A plain file named models sits where the downloader needs a folder; the error must quote
    // that full path.
    std::ofstream(data_ / "models") << "x";
    run();
    EXPECT_EQ(error(), "Could not create " + (data_ / "models").string());
    fs::remove(data_ / "models");
  }
  {
    SCOPED_TRACE("partial path is a folder");
    // A directory at the partial path means the download cannot be opened for writing.
    fs::create_directories(partial());
    run();
    EXPECT_EQ(error(), "Could not write to " + partial().string());
    fs::remove(partial());
  }
  {
    SCOPED_TRACE("model path is a folder that is not empty");
    // A non-empty folder at the model path blocks the final move. The complete partial file must
    // survive it with every pattern byte intact.
    fs::create_directories(model() / "inside");
    run();
    EXPECT_EQ(error(), "Could not finish installing the model");
    EXPECT_TRUE(has_pattern(partial(), 10'000));
    fs::remove_all(model());
  }
}

// The partial file's name is the download's own: whatever stands there is
// replaced, so a link never carries the model elsewhere, and a FIFO never
// holds the download waiting.
TEST_F(Download, WhateverStandsAtThePartialNameIsReplacedNotWrittenThrough) {
  server_->set_handler([](const HttpsServer::Request&) {
    return HttpsServer::Response{200, 10'000, 10'000, {}, {}};
  });
  // outside holds text that writing through a link would overwrite; nowhere is a link target that
  // must never be created.
  const fs::path outside = root_ / "outside.txt";
  const fs::path nowhere = root_ / "nowhere.bin";
  const std::string kept = "not the program's";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(nowhere, p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(outside) << kept;
    fs::create_directories(partial().parent_path());
    c.plant(partial());
    // run() is wrapped in within with a 60 s limit, and ended is read from has_value. A download
    // that never finishes, such as one stuck opening the FIFO, fails the assertion below instead
    // of hanging the test.
    const bool ended = vx::testing::within(60s, [this] {
                         run();
                         return true;
                       }).has_value();
    ASSERT_TRUE(ended) << "the download did not end";
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_TRUE(has_pattern(model(), 10'000));
    // symlink_status is used so that a dangling link left at the partial path still counts as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial())));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(model())));
    std::ifstream in(outside);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == kept)
        << "the file outside was written";
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    fs::remove(model());
  }
}

TEST_F(Download, StallIsAnInterruption) {
  server_->set_handler([](const HttpsServer::Request&) {
    // Holds after 2'000 of the 10'000 bytes. With stall_time cut to 1 s, the test expects the
    // download to end as interrupted at 2'000 bytes.
    return HttpsServer::Response{200, 10'000, 10'000, {}, 2'000};
  });
  auto s = source();
  s.stall_time = 1s;
  run(ModelSize::Tiny, s);
  EXPECT_EQ(error(), "The model download was interrupted");
  EXPECT_EQ(state_->progress.downloaded.load(), 2'000u);
  EXPECT_TRUE(fs::exists(partial()));
  // Lets the server thread leave its hold; the destructor's stop would also wake it.
  server_->release();
}

TEST_F(Download, InstalledModelIsLeftAlone) {
  fs::create_directories(model().parent_path());
  // The comma expression first creates the file through a temporary ofstream, then resizes it to
  // 9'001 bytes. That is one above the tiny minimum of 9'000, so it counts as installed.
  fs::resize_file((std::ofstream(model()), model()), 9'001);
  state_->progress.downloaded = 5;
  state_->progress.total = 6;
  // The start is accepted, yet the test expects no request and untouched progress counters.
  EXPECT_EQ(start_model_download(data_, ModelSize::Tiny, state_, source()), std::nullopt);
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(error(), std::nullopt);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(state_->progress.downloaded.load(), 5u);
  EXPECT_EQ(state_->progress.total.load(), 6u);
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(Download, SecondStartIsRefusedAndTheFirstGoesOn) {
  server_->set_handler([](const HttpsServer::Request&) {
    return HttpsServer::Response{200, 10'000, 10'000, {}, 3'000};
  });
  ASSERT_EQ(start_model_download(data_, ModelSize::Tiny, state_, source()), std::nullopt);
  // Waits until the server has paused at 3'000 bytes, so the first download is surely mid-body
  // when the second start is tried.
  ASSERT_TRUE(server_->wait_until_holding(10s));
  EXPECT_TRUE(download_status_of(*state_).active);

  // The refusal comes back at once as a message, and the flag stays set for the running download.
  EXPECT_EQ(start_model_download(data_, ModelSize::Base, state_, source()),
            "A download is already running.");
  EXPECT_TRUE(state_->downloading.load());

  server_->release();
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(error(), std::nullopt);
  EXPECT_TRUE(has_pattern(model(), 10'000));
  EXPECT_FALSE(fs::exists(model(ModelSize::Base)));
  // One request in total shows the refused Base start never reached the server.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(Download, ErrorIsVisibleOnceTheFlagClears) {
  server_->set_handler([](const HttpsServer::Request&) {
    return HttpsServer::Response{404, 0, 0, {}, {}};
  });
  {
    std::lock_guard lock(state_->error_mutex);
    state_->error = "an old failure";
  }
  ASSERT_EQ(start_model_download(data_, ModelSize::Tiny, state_, source()), std::nullopt);
  // The start clears the last error at once.
  const auto first = download_status_of(*state_);
  // The thread may already have failed and stored its new error by now, so either state is
  // accepted; only the old text is ruled out.
  EXPECT_TRUE(first.active || first.error.has_value());
  EXPECT_NE(first.error, "an old failure");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Spins without sleeping until the flag clears, bounded by the 20 s deadline.
  for (;;) {
    const auto status = download_status_of(*state_);
    if (!status.active) {
      ASSERT_TRUE(status.error.has_value());
      EXPECT_EQ(*status.error, "Could not reach models.test to download the speech model");
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  // A later success clears the slot.
  server_->set_handler([](const HttpsServer::Request&) {
    return HttpsServer::Response{200, 10'000, 10'000, {}, {}};
  });
  ASSERT_EQ(start_model_download(data_, ModelSize::Tiny, state_, source()), std::nullopt);
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(download_status_of(*state_).error, std::nullopt);
}

// The fraction is downloaded over total, 0 when the total is 0 and capped at 1: 5/10 gives 0.5,
// and 30/10 gives 1.0. The JSON always prints one decimal.
TEST(DownloadStatus, FractionAndJson) {
  struct Case {
    std::uint64_t downloaded, total;
    float fraction;
    const char* json;
  } cases[] = {
      {5, 10, 0.5f,
       R"({"active":false,"fraction":0.5,"downloadedBytes":5,"totalBytes":10,"error":null})"},
      {0, 0, 0.0f,
       R"({"active":false,"fraction":0.0,"downloadedBytes":0,"totalBytes":0,"error":null})"},
      {30, 10, 1.0f,
       R"({"active":false,"fraction":1.0,"downloadedBytes":30,"totalBytes":10,"error":null})"},
  };
  for (const auto& c : cases) {
    DownloadState state;
    state.progress.downloaded = c.downloaded;
    state.progress.total = c.total;
    const auto status = download_status_of(state);
    EXPECT_EQ(status.fraction, c.fraction);
    EXPECT_EQ(download_status_json(status), c.json);
  }
  // active follows the downloading flag, and the error is serialised even while a download is
  // marked active.
  DownloadState failed;
  failed.error = "The model download was interrupted";
  failed.downloading = true;
  EXPECT_EQ(download_status_json(download_status_of(failed)),
            R"({"active":true,"fraction":0.0,"downloadedBytes":0,"totalBytes":0,)"
            R"("error":"The model download was interrupted"})");
}

}  // namespace
}  // namespace vx::model
