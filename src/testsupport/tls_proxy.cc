#include "testsupport/tls_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace opds::testing {

const char kTestCertPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBrTCCAVSgAwIBAgIUcAtYK7oDIcZYsAOLumcmHaSWORswCgYIKoZIzj0EAwIw\n"
    "FzEVMBMGA1UEAwwMY2F0YWxvZy50ZXN0MCAXDTI2MTIxNjE5MDAyM1oYDzIxMjYx\n"
    "MTIyMTkwMDIzWjAXMRUwEwYDVQQDDAxjYXRhbG9nLnRlc3QwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAATh+TFFek0WlDew0496HtezEaUzW1H9NVk0RWBLlnihAXds\n"
    "XqVgfGf0wHbivdmu+1/bJ7MLwZkFc0AqLtNSZopGo3wwejAdBgNVHQ4EFgQU3I1E\n"
    "0h0O5GrD8XzLtZKXQFzTR/0wHwYDVR0jBBgwFoAU3I1E0h0O5GrD8XzLtZKXQFzT\n"
    "R/0wDwYDVR0TAQH/BAUwAwEB/zAnBgNVHREEIDAeggxjYXRhbG9nLnRlc3SCDmVs\n"
    "c2V3aGVyZS50ZXN0MAoGCCqGSM49BAMCA0cAMEQCIE2lQJgMSooVMgsxt//8vehJ\n"
    "jgv2r+tUjVJ5j30Hy9FDAiBAS4MY4i1iqIGN+EfjDRZvAPtnpuPJ55sqhb6weAwG\n"
    "Ng==\n"
    "-----END CERTIFICATE-----\n";

const char kTestKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgaLyOukablzDvqzQk\n"
    "VzfhbkbmJG2hERq6QZcICdIGyCOhRANCAATh+TFFek0WlDew0496HtezEaUzW1H9\n"
    "NVk0RWBLlnihAXdsXqVgfGf0wHbivdmu+1/bJ7MLwZkFc0AqLtNSZopG\n"
    "-----END PRIVATE KEY-----\n";

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls proxy: %s\n", what);
  std::abort();
}

int ConnectBackend(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

TlsProxy::TlsProxy(int backend_port) : backend_port_(backend_port) {
  // OpenSSL writes to the client's socket with write(2): a client that has
  // already hung up would end the whole test process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) Die("SSL_CTX_new");
  BIO* cert_bio = BIO_new_mem_buf(kTestCertPem, -1);
  BIO* key_bio = BIO_new_mem_buf(kTestKeyPem, -1);
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    Die("test certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  ctx_ = ctx;

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    Die("listen");
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TlsProxy::~TlsProxy() {
  (void)!write(wake_[1], "x", 1);
  accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Relay(fd); });
  }
}

// Passes bytes both ways until either side ends.
void TlsProxy::Relay(int client) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, client);
  int backend = -1;
  if (SSL_accept(ssl) == 1) backend = ConnectBackend(backend_port_);
  if (backend >= 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.push_back(backend);
    }
    char buf[16384];
    for (bool open = true; open;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {backend, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) break;
      if (SSL_pending(ssl) > 0 || fds[0].revents != 0) {
        int n = SSL_read(ssl, buf, sizeof buf);
        open = n > 0 && SendAll(backend, buf, static_cast<size_t>(n));
      }
      if (open && fds[1].revents != 0) {
        ssize_t n = recv(backend, buf, sizeof buf, 0);
        open = n > 0 && SSL_write(ssl, buf, static_cast<int>(n)) == static_cast<int>(n);
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : {client, backend}) {
    if (fd < 0) continue;
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    close(fd);
  }
}

}  // namespace opds::testing
