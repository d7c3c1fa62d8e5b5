// A small HTTPS server on 127.0.0.1 for download tests. Its certificate is made
// when the server starts and written to ca_file(), which the client trusts
// explicitly; certificate checks stay on. Connections are served one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vx::testing {

class HttpsServer {
 public:
  struct Request {
    std::string target;  // path and query
    std::string user_agent;
  };
  struct Response {
    int status = 200;
    std::optional<std::uint64_t> content_length;  // the header, when sent
    std::uint64_t body_bytes = 0;                 // bytes actually sent (pattern_byte)
    std::optional<std::string> location;
    // Sending pauses after this many body bytes until release() (or the end).
    std::optional<std::uint64_t> hold_after;
  };
  using Handler = std::function<Response(const Request&)>;

  // Writes the certificate into `folder`. Throws std::runtime_error on failure.
  explicit HttpsServer(const std::filesystem::path& folder);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void set_handler(Handler handler);
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::vector<Request> requests() const;
  // Lets held responses go on.
  void release();
  // True once a response is holding.
  bool wait_until_holding(std::chrono::milliseconds timeout);

  // The byte at `offset` of every body.
  static char pattern_byte(std::uint64_t offset) {
    return static_cast<char>((offset * 31 + 7) & 0xff);
  }

 private:
  struct Tls;
  void serve();
  void handle(int fd);

  std::filesystem::path ca_file_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Handler handler_;
  std::vector<Request> requests_;
  bool released_ = false;
  bool holding_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vx::testing
