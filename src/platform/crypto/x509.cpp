#include "platform/crypto/x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace orv::crypto {
namespace {

using PemBioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using EcKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

PemBioPtr PemBio(std::string_view text) {
  return PemBioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

std::string DrainPem(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

X509Ptr ParseCertificate(std::string_view pem) {
  auto bio = PemBio(pem);
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
}

bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// now plus the given calendar years, in UTC.
time_t AddYears(time_t now, int years) {
  std::tm parts{};
  gmtime_r(&now, &parts);
  parts.tm_year += years;
  return timegm(&parts);
}

bool SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes, sizeof bytes, nullptr), &BN_free);
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

std::string Sec1PrivateKeyPem(EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr), &OSSL_ENCODER_CTX_free);
  PemBioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!enc || !bio || OSSL_ENCODER_to_bio(enc.get(), bio.get()) != 1) return "";
  return DrainPem(bio.get());
}

std::string DerOf(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

int64_t UnixOf(const ASN1_TIME* t) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(t, &parts) != 1) return 0;
  return static_cast<int64_t>(timegm(&parts));
}

}  // namespace

Result<SelfSignedCertificate> MakeSelfSignedCertificate(const CertificateTemplate& tmpl) {
  EcKeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return Fail("certificate: cannot generate the P-256 key");
  X509Ptr cert(X509_new(), &X509_free);
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()))
    return Fail("certificate: cannot draw the serial number");
  time_t now = std::time(nullptr);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -static_cast<long>(tmpl.backdate.count()), &now) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), AddYears(now, tmpl.valid_years)))
    return Fail("certificate: cannot set the validity period");
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(tmpl.common_name.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
    return Fail("certificate: cannot set the names");
  std::string usages;
  if (tmpl.server_auth) usages = "serverAuth";
  if (tmpl.client_auth) usages += usages.empty() ? "clientAuth" : ",clientAuth";
  std::string alt_names;
  for (const auto& dns : tmpl.dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  if (!AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      (!usages.empty() && !AddExtension(cert.get(), NID_ext_key_usage, usages)) ||
      (!alt_names.empty() && !AddExtension(cert.get(), NID_subject_alt_name, alt_names)))
    return Fail("certificate: cannot add the extensions");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail("certificate: cannot sign");

  SelfSignedCertificate out;
  out.der = DerOf(cert.get());
  out.key_pem = Sec1PrivateKeyPem(key.get());
  PemBioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1) out.cert_pem = DrainPem(bio.get());
  if (out.der.empty() || out.key_pem.empty() || out.cert_pem.empty()) return Fail("certificate: cannot encode");
  if (auto pair = CheckKeyPair(out.cert_pem, out.key_pem); !pair) return Fail(pair.error());
  return out;
}

Result<std::string> CertificateDER(std::string_view cert_pem) {
  auto cert = ParseCertificate(cert_pem);
  if (!cert) return Fail("certificate: no PEM certificate");
  std::string der = DerOf(cert.get());
  if (der.empty()) return Fail("certificate: cannot encode");
  return der;
}

Result<> CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto cert = ParseCertificate(cert_pem);
  if (!cert) return Fail("key pair: no PEM certificate");
  auto bio = PemBio(key_pem);
  EcKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key) return Fail("key pair: no PEM private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) return Fail("key pair: the key does not match the certificate");
  return Ok();
}

Result<std::string> SignSha256(std::string_view key_pem, std::string_view data) {
  auto bio = PemBio(key_pem);
  EcKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return Fail("sign: private key unreadable");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t size = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Fail("sign: digest signing failed");
  std::string out(size, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Fail("sign: digest signing failed");
  out.resize(size);
  return out;
}

bool VerifySha256(std::string_view cert_pem, std::string_view data, std::string_view signature) {
  X509Ptr cert = ParseCertificate(cert_pem);
  if (!cert) return false;
  EcKeyPtr key(X509_get_pubkey(cert.get()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  const bool good = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size()) == 1;
  ERR_clear_error();  // a refused signature leaves its reasons on the thread's queue
  return good;
}

Result<CertificateInfo> ReadCertificate(std::string_view cert_pem) {
  auto cert = ParseCertificate(cert_pem);
  if (!cert) return Fail("certificate: no PEM certificate");
  CertificateInfo info;
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1); at >= 0) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    if (int n = ASN1_STRING_to_UTF8(&utf8, value); n >= 0) {
      info.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != GEN_DNS) continue;
      info.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                  static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
  }
  const uint32_t xku = X509_get_extended_key_usage(cert.get());
  info.server_auth = (xku & XKU_SSL_SERVER) != 0;
  info.client_auth = (xku & XKU_SSL_CLIENT) != 0;
  info.is_ca = X509_check_ca(cert.get()) != 0;
  info.not_before_unix = UnixOf(X509_get0_notBefore(cert.get()));
  info.not_after_unix = UnixOf(X509_get0_notAfter(cert.get()));
  return info;
}

}  // namespace orv::crypto
