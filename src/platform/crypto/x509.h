#pragma once
// Self-signed X.509 certificates on ECDSA P-256 keys, and the digest that names a certificate.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace orv::crypto {

struct CertificateTemplate {
  std::string common_name;                // the one attribute of subject and issuer
  std::vector<std::string> dns_names;     // subject alternative names
  std::chrono::seconds backdate{3600};    // not before = now - backdate
  int valid_years = 10;                   // not after = now + this many calendar years
  bool server_auth = true;                // extended key usages
  bool client_auth = true;
};

struct SelfSignedCertificate {
  std::string cert_pem;  // one "CERTIFICATE" block
  std::string key_pem;   // one "EC PRIVATE KEY" block (SEC 1)
  std::string der;       // the certificate's DER bytes
};

// A fresh P-256 key and a certificate signed by it (ECDSA with SHA-256), with a random 128-bit
// serial number, key usage digital signature and key encipherment, and no CA constraint.
Result<SelfSignedCertificate> MakeSelfSignedCertificate(const CertificateTemplate& tmpl);

// The DER bytes of the first certificate in a PEM text.
Result<std::string> CertificateDER(std::string_view cert_pem);

// Fails unless the PEM texts hold a certificate and the private key of its public key.
Result<> CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

// A signature of data (SHA-256) by the private key of a PEM text, in DER form.
Result<std::string> SignSha256(std::string_view key_pem, std::string_view data);
// Whether signature is one of data (SHA-256) under the public key of the PEM certificate.
bool VerifySha256(std::string_view cert_pem, std::string_view data, std::string_view signature);

// What tests read back from a certificate.
struct CertificateInfo {
  std::string common_name;
  std::vector<std::string> dns_names;
  bool server_auth = false;
  bool client_auth = false;
  bool is_ca = false;
  int64_t not_before_unix = 0;
  int64_t not_after_unix = 0;
};
Result<CertificateInfo> ReadCertificate(std::string_view cert_pem);

}  // namespace orv::crypto
