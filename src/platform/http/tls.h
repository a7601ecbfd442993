#pragma once
// TLS settings of a server (ServerOptions::tls), made from PEM texts so that callers need no
// Asio header.
#include <memory>
#include <string>

#include "platform/core/result.h"

namespace boost::asio::ssl {
class context;
}

namespace orv::http {

struct TlsServerConfig {
  std::string cert_pem;
  std::string key_pem;
  bool tls13_only = false;
  // Asks every client for a certificate without requiring or verifying it; the SHA-256 of what
  // a client presents lands on Request::peer_cert_sha256.
  bool request_client_certificate = false;
};

Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerTls(const TlsServerConfig& config);

}  // namespace orv::http
