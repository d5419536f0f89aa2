#pragma once

// TLS in front of a plain test server: accepts TLS connections on 127.0.0.1
// with a fixed test certificate and passes the bytes on to a plain TCP port
// on 127.0.0.1 and back, so that tests reach an HttpServer over https.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace opds::testing {

// A self-signed certificate (a CA of its own) for the names catalog.test and
// elsewhere.test, valid until 2126, and its key. Tests reach those names
// through http::Options::connect_to and trust it through ca_pem.
extern const char kTestCertPem[];
extern const char kTestKeyPem[];

class TlsProxy {
 public:
  // Forwards to 127.0.0.1:backend_port; serves from construction until
  // destruction, which closes every connection and joins every thread.
  explicit TlsProxy(int backend_port);
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  int port() const { return port_; }

 private:
  void AcceptLoop();
  void Relay(int client);

  int backend_port_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> open_fds_;  // guarded by mu_: shut down on stop
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace opds::testing
