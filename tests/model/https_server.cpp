#include "model/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace vx::testing {

namespace {

// Adapts an OpenSSL free function to unique_ptr, so each object is freed on every path, including
// when check throws.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

// Throwing makes any setup failure abort the server's construction instead of leaving a half-built
// server.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// A self-signed certificate for 127.0.0.1.
CertPtr make_certificate(EVP_PKEY* key) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The value 2 selects X.509 version 3, which the extensions added below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(::getpid()));
  // Valid from one hour ago to one day ahead, so small clock differences do not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, making the certificate self-signed so it can be its own trust anchor.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_subject_alt_name, "IP:127.0.0.1"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext keeps its own copy, so the created extension is freed here.
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "sign");
  return cert;
}

bool write_all(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    // Each write is capped at 64 KiB so the length fits in SSL_write's int parameter.
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 65536)));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string header_value(const std::string& head, const std::string& name) {
  std::size_t pos = 0;
  // Only text after a CRLF is tested, so the request line is never taken for a header. The name
  // matches case-insensitively and must be followed directly by a colon. A missing header yields
  // an empty string.
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    // Stops when the rest of head is too short for the name and colon, keeping strncasecmp and the
    // index in bounds.
    if (head.size() - pos < name.size() + 1) break;
    if (strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0 &&
        head[pos + name.size()] == ':') {
      std::size_t start = pos + name.size() + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return {};
}

}  // namespace

struct HttpsServer::Tls {
  KeyPtr key;
  CertPtr cert;
  CtxPtr ctx;
};

HttpsServer::HttpsServer(const std::filesystem::path& folder)
    : ca_file_(folder / "test-ca.pem"), tls_(std::make_unique<Tls>()) {
  // A client that gives up mid-body must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  tls_->key.reset(EVP_EC_gen("P-256"));
  check(tls_->key != nullptr, "key");
  tls_->cert = make_certificate(tls_->key.get());
  FILE* out = std::fopen(ca_file_.c_str(), "w");
  check(out != nullptr, "open ca file");
  const bool written = PEM_write_X509(out, tls_->cert.get()) == 1;
  std::fclose(out);
  check(written, "write ca file");

  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  check(tls_->ctx != nullptr, "SSL_CTX_new");
  check(SSL_CTX_use_certificate(tls_->ctx.get(), tls_->cert.get()) == 1, "use certificate");
  check(SSL_CTX_use_PrivateKey(tls_->ctx.get(), tls_->key.get()) == 1, "use key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listen_fd_, 8) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once every member serve() reads is set.
  thread_ = std::thread([this] { serve(); });
}

// stopping_ is set under the mutex, then changed_ wakes any connection held in handle(). The
// thread is joined before the listening socket it polls is closed.
HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void HttpsServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string HttpsServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<HttpsServer::Request> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool HttpsServer::wait_until_holding(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return holding_; });
}

void HttpsServer::serve() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms poll timeout bounds how long a stop request waits to be noticed.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one at a time, so a held connection delays every later accept.
    handle(fd);
    ::close(fd);
  }
}

void HttpsServer::handle(int fd) {
  SslPtr ssl(SSL_new(tls_->ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  // A client that refuses the certificate ends here.
  if (SSL_accept(ssl.get()) <= 0) {
    ERR_clear_error();
    return;
  }
  std::string head;
  char buf[4096];
  // Reads only until the end of the headers; any request body is ignored.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  Request request;
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  // Takes the text between the first two spaces of the request line.
  request.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  request.user_agent = header_value(head, "User-Agent");

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The handler is copied under the lock and called outside it, so set_handler may replace it
    // meanwhile.
    handler = handler_;
  }
  // With no handler installed, every request gets a bodyless 404.
  Response response = handler ? handler(request) : Response{404, 0, 0, {}, {}};

  std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\n";
  // Without a content_length no header is sent, and the client must read until the connection
  // closes.
  if (response.content_length) {
    reply += "Content-Length: " + std::to_string(*response.content_length) + "\r\n";
  }
  if (response.location) reply += "Location: " + *response.location + "\r\n";
  // Because the connection closes after the reply, a body shorter than Content-Length reaches the
  // client as a lost connection.
  reply += "Connection: close\r\n\r\n";
  if (!write_all(ssl.get(), reply.data(), reply.size())) return;

  std::vector<char> piece;
  for (std::uint64_t sent = 0; sent < response.body_bytes;) {
    // Pauses exactly at hold_after until release() or stop. holding_ stays true meanwhile for
    // wait_until_holding.
    if (response.hold_after && sent == *response.hold_after) {
      std::unique_lock lock(mutex_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ || stopping_; });
      holding_ = false;
      if (stopping_) return;
    }
    // Body goes out in 16 KiB pieces. The clamp below ends a piece exactly at hold_after, so the
    // equality check above fires; with hold_after 3'000 the first piece is bytes 0 to 2'999.
    std::uint64_t end = std::min<std::uint64_t>(response.body_bytes, sent + 16384);
    if (response.hold_after && sent < *response.hold_after)
      end = std::min(end, *response.hold_after);
    piece.clear();
    // Each byte depends on its absolute offset, so the pieces join into one continuous pattern.
    for (std::uint64_t i = sent; i < end; ++i) piece.push_back(pattern_byte(i));
    if (!write_all(ssl.get(), piece.data(), piece.size())) return;
    sent = end;
  }
  // Reached only after all bytes are sent; the early returns skip it, so the client sees an abrupt
  // close.
  SSL_shutdown(ssl.get());
}

}  // namespace vx::testing
