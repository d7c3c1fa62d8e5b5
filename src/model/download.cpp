/*
 * Downloads a model into a partial file beside its final path and renames it into place once it is
 * long enough. download_model runs run_download on a detached thread, and run_download calls
 * fetch, which drives one libcurl transfer whose header and body callbacks land in a Transfer that
 * opens the partial file at the final response and streams the body into it. Other threads see
 * only the shared DownloadState: relaxed byte counters, the error under its mutex, and the
 * downloading flag, which is cleared last with release order.
 */
#include "model/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "files/files.h"
#include "json/json.h"

namespace vx::model {

namespace fs = std::filesystem;

namespace {

constexpr char kUserAgent[] = "Vexmoor/0.1.4";
constexpr long kBufferBytes = 262144;
constexpr long kMaxRedirects = 5;

struct Failed {
  std::string message;
};

// curl_global_init must run before any handle is made; call_once runs it once per process and
// makes concurrent callers wait for it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII-only, case-insensitive; the four-iterator std::equal returns false when the lengths
// differ.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Header lines arrive with their CR LF ending, so the tail also drops those.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Only a whole run of digits that fits 64 bits parses: "", "12 " and "-1" give nullopt, which
// leaves the total at the table's size.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// One transfer into the partial file, fed by libcurl's callbacks.
class Transfer {
 public:
  Transfer(CURL* curl, fs::path partial, DownloadProgress& progress)
      : curl_(curl), partial_(std::move(partial)), progress_(progress) {}
  ~Transfer() { close_file(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Why a callback aborted the transfer, so that fetch can choose the message.
  enum class Stop { None, CreatePartial, Write };

  // Returning anything other than size * count makes libcurl abort the transfer with an error.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<Transfer*>(user)->header({data, size * count});
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<Transfer*>(user)->body({data, size * count});
  }

  // Makes the partial file anew (whatever stood at its name goes, unopened);
  // false when it cannot.
  bool open_file() {
    // Closing first means that a later final response starts the file over instead of appending to
    // it.
    close_file();
    fd_ = files::create_fresh(partial_).release();
    if (fd_ < 0) stop_ = Stop::CreatePartial;
    return fd_ >= 0;
  }
  // False when the file could not be closed cleanly (its data may be lost).
  bool close_file() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

  bool file_open() const { return fd_ >= 0; }
  bool reached_body() const { return final_headers_; }
  Stop stop() const { return stop_; }

 private:
  std::size_t header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim answer) starts afresh.
      content_length_.reset();
      has_location_ = false;
      return line.size();
    }
    // The blank line ends one response's headers; returning 0 there aborts the transfer when the
    // partial file cannot be made.
    if (trim(line).empty()) return end_of_headers() ? line.size() : 0;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) content_length_ = parse_u64(value);
    if (iequals(name, "location")) has_location_ = true;
    return line.size();
  }

  bool end_of_headers() {
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers and redirects that will be followed are not the file.
    const bool final = code >= 200 && (code < 300 || (code < 400 && !has_location_));
    if (!final) return true;
    final_headers_ = true;
    // A Content-Length replaces the table's expected size as the progress total.
    if (content_length_) progress_.total.store(*content_length_, std::memory_order_relaxed);
    return open_file();
  }

  std::size_t body(std::string_view bytes) {
    if (fd_ < 0 && !open_file()) return 0;
    final_headers_ = true;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; a return
    // of 0 counts as failure so the loop cannot spin.
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stop_ = Stop::Write;
        return 0;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // Counted only once the whole chunk is written; readers use nothing but the counters, so
    // relaxed order is enough.
    progress_.downloaded.fetch_add(bytes.size(), std::memory_order_relaxed);
    return bytes.size();
  }

  CURL* curl_;
  fs::path partial_;
  DownloadProgress& progress_;
  int fd_ = -1;
  std::optional<std::uint64_t> content_length_;
  bool has_location_ = false;
  bool final_headers_ = false;
  Stop stop_ = Stop::None;
};

// curl is null when curl_easy_init fails, which fetch reports as the host being unreachable.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// Runs the request and streams the body into `partial`; the failure's message otherwise.
std::optional<Failed> fetch(const DownloadSource& source, const ModelFile& file,
                            const fs::path& partial, DownloadProgress& progress) {
  const std::string unreachable =
      "Could not reach " + source.host + " to download the speech model";
  init_curl_once();
  CurlHandle handle;
  if (!handle.curl) return Failed{unreachable};
  CURL* curl = handle.curl;

  Transfer transfer(curl, partial, progress);
  const std::string url = source.base_url + std::string(file.file_name) + "?download=true";
  const std::string ca = source.ca_file ? source.ca_file->string() : std::string();

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // HTTPS only, for the first request and for every redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (source.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // HTTP answers of 400 and above become a libcurl error instead of a body written to disk.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  // Keeps libcurl from using signals for its timeouts while it runs off the main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Keeps a proxy's CONNECT response headers away from the header callback, so they are not read
  // as the file's response.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(source.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, source.stall_bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(source.stall_time.count()));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    // A callback's own reason wins, because libcurl's code then only says that a callback aborted.
    switch (transfer.stop()) {
      case Transfer::Stop::CreatePartial:
        return Failed{"Could not write to " + display_path(partial)};
      case Transfer::Stop::Write:
        return Failed{"Could not write the model file"};
      case Transfer::Stop::None:
        break;
    }
    // With no final response yet, which includes HTTP errors stopped by FAILONERROR, the host
    // counts as unreachable; after it, the body was cut off.
    if (!transfer.reached_body()) return Failed{unreachable};
    return Failed{"The model download was interrupted"};
  }
  // An empty body never reaches the body callback; the file is still made.
  if (!transfer.file_open() && !transfer.open_file()) {
    return Failed{"Could not write to " + display_path(partial)};
  }
  // close can report a delayed write error, so its failure rejects the file too.
  if (!transfer.close_file()) return Failed{"Could not write the model file"};
  return std::nullopt;
}

std::optional<Failed> run_download(const DownloadJob& job) {
  const ModelFile& file = model_file(job.size, job.source.table);
  const fs::path model = model_path(job.data_folder, file);
  if (is_model_installed(job.data_folder, job.size, job.source.table)) return std::nullopt;

  const fs::path folder = model.parent_path();
  if (folder.empty()) return Failed{"Bad model path"};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Failed{"Could not create " + display_path(folder)};

  DownloadProgress& progress = job.state->progress;
  progress.downloaded.store(0, std::memory_order_relaxed);
  // Total starts at the table's expected size until a Content-Length replaces it.
  progress.total.store(file.expected_bytes, std::memory_order_relaxed);

  const fs::path partial = partial_path(model);
  if (auto failed = fetch(job.source, file, partial, progress)) return failed;

  const std::uintmax_t length = fs::file_size(partial, ec);
  if (ec) return Failed{ec.message()};
  // For the tiny model the minimum is 69,930,000 bytes, so a 50,000,000-byte partial file is
  // deleted and reported.
  if (length < file.minimum_bytes) {
    fs::remove(partial, ec);
    return Failed{"The model download finished early (" + std::to_string(length) +
                  " bytes). Check your connection and try again."};
  }
  // The model path only appears after the size check, so a failed download leaves at most the
  // partial file.
  fs::rename(partial, model, ec);
  if (ec) return Failed{"Could not finish installing the model"};
  return std::nullopt;
}

}  // namespace

void download_model(const DownloadJob& job) {
  std::optional<Failed> failed;
  // An exception escaping the thread's function would call std::terminate; here it becomes the
  // error message, as when model_file finds no row.
  try {
    failed = run_download(job);
  } catch (const std::exception& e) {
    failed = Failed{e.what()};
  }
  if (failed) {
    std::lock_guard lock(job.state->error_mutex);
    job.state->error = std::move(failed->message);
  }
  // The error goes in first, so whoever sees the flag clear also sees it.
  job.state->downloading.store(false, std::memory_order_release);
}

std::optional<std::string> start_model_download(const fs::path& data_folder,
                                                settings::ModelSize size,
                                                std::shared_ptr<DownloadState> state,
                                                DownloadSource source) {
  // exchange sets the flag and returns its old value in one step, so of two concurrent callers
  // only one sees false and starts a thread.
  if (state->downloading.exchange(true, std::memory_order_acq_rel)) {
    return std::string(kDownloadRunning);
  }
  {
    std::lock_guard lock(state->error_mutex);
    state->error.reset();
  }
  try {
    DownloadJob job{data_folder, size, state, std::move(source)};
    std::thread([job = std::move(job)] { download_model(job); }).detach();
  } catch (const std::system_error& e) {
    // No thread took the download, so the flag is released here.
    state->downloading.store(false, std::memory_order_release);
    return e.code().message();
  }
  return std::nullopt;
}

DownloadStatus download_status_of(DownloadState& state) {
  DownloadStatus status;
  // Pairs with the release store in download_model: once active reads false, the error read below
  // is that download's.
  status.active = state.downloading.load(std::memory_order_acquire);
  status.downloadedBytes = state.progress.downloaded.load(std::memory_order_relaxed);
  status.totalBytes = state.progress.total.load(std::memory_order_relaxed);
  if (status.totalBytes != 0) {
    // 50 of 200 bytes gives 0.25; when more arrives than the total, the cap holds it at 1.
    status.fraction = std::min(
        static_cast<float>(status.downloadedBytes) / static_cast<float>(status.totalBytes), 1.0f);
  }
  std::lock_guard lock(state.error_mutex);
  status.error = state.error;
  return status;
}

std::string download_status_json(const DownloadStatus& status) {
  json::Value v = json::Value::object();
  v["active"] = status.active;
  v["fraction"] = json::float_value(status.fraction);
  v["downloadedBytes"] = status.downloadedBytes;
  v["totalBytes"] = status.totalBytes;
  v["error"] = status.error ? json::Value(*status.error) : json::Value(nullptr);
  return json::to_compact(v);
}

}  // namespace vx::model
