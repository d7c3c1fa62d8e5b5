// Downloading a speech model over HTTPS on a detached thread that reports only
// through shared atomics and a locked error slot, which the page polls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/model.h"
#include "settings/settings.h"

namespace vx::model {

// Bytes written to the partial file and bytes expected, of the current or last download.
struct DownloadProgress {
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint64_t> total{0};
};

// The pieces of the application state that downloads use: the counters, the
// downloading flag (true while a download thread owns the download) and the
// message of the last failed download. Shared with the detached thread, so it
// is held by shared_ptr.
struct DownloadState {
  DownloadProgress progress;
  std::atomic<bool> downloading{false};
  std::mutex error_mutex;
  std::optional<std::string> error;
};

// Where models come from and how a transfer behaves. The defaults are the
// application's; tests point it at a local server with their own certificate.
struct DownloadSource {
  // The file name and "?download=true" are appended.
  std::string base_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
  // Named in the message when the host cannot be reached.
  std::string host = "huggingface.co";
  std::vector<ModelFile> table{model_files().begin(), model_files().end()};
  // Certificates to trust instead of the system's; verification is never turned off.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than this many bytes per second for `stall_time` has stalled.
  long stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
};

// The page's view of the download; JSON keys "active", "fraction",
// "downloadedBytes", "totalBytes", "error" in that order.
struct DownloadStatus {
  bool active = false;
  float fraction = 0.0f;  // downloaded / total, capped at 1; 0 when total is 0
  std::uint64_t downloadedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::optional<std::string> error;
};

DownloadStatus download_status_of(DownloadState& state);
// The status as compact JSON.
std::string download_status_json(const DownloadStatus& status);

struct DownloadJob {
  std::filesystem::path data_folder;
  settings::ModelSize size;
  std::shared_ptr<DownloadState> state;
  DownloadSource source;
};

// The body of the download thread: its only outputs are the model file, the
// counters, the error slot and the flag, which it clears at the end.
void download_model(const DownloadJob& job);

inline constexpr std::string_view kDownloadRunning = "A download is already running.";

// Starts a detached download thread unless one runs. Nothing on success (the
// command answers null), else the message: "A download is already running.",
// or the system's description when the thread cannot be created.
std::optional<std::string> start_model_download(const std::filesystem::path& data_folder,
                                                settings::ModelSize size,
                                                std::shared_ptr<DownloadState> state,
                                                DownloadSource source = {});

}  // namespace vx::model
