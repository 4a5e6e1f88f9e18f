#pragma once

// A small HTTPS server for client tests, with a certificate chain made in the test: root -> intermediate ->
// leaves for 127.0.0.1 and localhost (valid, another key, expired, for another host). The root is not sent;
// the server sends the chosen leaf and the intermediate, as a real service does. It counts the TLS
// connections it accepted and records the protocols a client offered in ALPN.

#include <httplib.h>
#include <openssl/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varnok::testing {

struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string pem;
  std::string pin;  // "sha256/" + Base64 of the SHA-256 of the key's SubjectPublicKeyInfo
};

struct TestPki {
  TestPki();
  TestCert root;
  TestCert intermediate;
  TestCert leaf;           // 127.0.0.1 and localhost
  TestCert otherLeaf;      // the same names, another key
  TestCert expiredLeaf;    // the same names, expired yesterday
  TestCert wrongHostLeaf;  // valid, for another host name only
};

class TlsTestServer {
 public:
  // Serves `leaf` + `intermediate` on 127.0.0.1; port 0 picks a free one.
  TlsTestServer(const TestCert& leaf, const TestCert& intermediate, int port = 0);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  httplib::Server& http() { return *server_; }
  void start();
  void stop();

  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // TLS connections that reached a request (each one a full handshake: the server keeps no sessions).
  std::size_t connections();
  // The protocol lists clients offered in ALPN, one entry per handshake ("" when none was offered).
  std::vector<std::string> offeredProtocols();
  // Blocks a handler until the server stops: a server that never answers.
  void stallUntilStopped();

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::set<int> remotePorts_;

 public:
  struct ProtocolLog {  // written by the TLS layer's ALPN callback
    std::mutex mutex;
    std::vector<std::string> offered;
  };

 private:
  ProtocolLog protocols_;
};

}  // namespace varnok::testing
