/*
 * Builds a server's TLS context from PEM texts held in memory, and turns the certificate a
 * connected client presented into a hex digest. The two halves meet through the handshake: a
 * context made with request_client_certificate asks the client for a certificate, which the digest
 * function then reads from that connection's SSL.
 */
#include "platform/http/tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "platform/http/session.h"

namespace orv::http {

namespace internal {

// Empty means no digest: a null ssl, no certificate presented, or a failed hash. The get0 call
// only lends its pointer, so leaf is not freed here.
std::string LeafCertificateSha256(SSL* ssl) {
  X509* leaf = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (!leaf) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(leaf, EVP_sha256(), digest, &size) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: byte 0x3f gives "3" then "f", so SHA-256's 32 bytes become 64 lowercase
    // digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace internal

Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerTls(const TlsServerConfig& config) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, config.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(config.cert_pem.data(), static_cast<int>(config.cert_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(config.key_pem.data(), static_cast<int>(config.key_pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  // A PEM text that did not parse left a null pointer and ends in this same error. The context
  // takes its own references, so the local owners may release theirs on return.
  if (!cert || !key || SSL_CTX_use_certificate(native, cert.get()) != 1 || SSL_CTX_use_PrivateKey(native, key.get()) != 1 ||
      SSL_CTX_check_private_key(native) != 1)
    return Fail("tls: the certificate and key do not form a pair");
  if (config.request_client_certificate) {
    // Any certificate is taken: who the client is, is the caller's question, not the handshake's.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // A session resumed from a ticket carries no certificate of its own to hash.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(native, 0);
  }
  return ctx;
}

}  // namespace orv::http
