#pragma once
// RSA keys from PEM text, RSASSA-PKCS1-v1_5 signatures over SHA-256, and AES-GCM with a given
// nonce and associated data (the forms payment providers' APIs sign and encrypt with).
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::crypto {

class RsaKey {
 public:
  // The first PEM block: a private key as PKCS #8, else as PKCS #1. No block: "invalid private
  // key"; a key that is not RSA fails.
  static Result<RsaKey> ParsePrivatePem(std::string_view pem);
  // The first PEM block as an X.509 SubjectPublicKeyInfo. No block: "invalid public key"; a
  // key that is not RSA: "invalid public key type".
  static Result<RsaKey> ParsePublicPem(std::string_view pem);
  // A new private key of the given size.
  static Result<RsaKey> Generate(int bits);

  // The signature bytes (private keys only).
  Result<std::string> SignSha256(std::string_view message) const;
  // Fails unless signature is a valid signature of message under this key.
  Result<> VerifySha256(std::string_view message, std::string_view signature) const;

  // PEM text: PKCS #8 for the private key, SubjectPublicKeyInfo for the public one.
  std::string PrivatePem() const;
  std::string PublicPem() const;
  // Private key in PKCS #1 form ("RSA PRIVATE KEY").
  std::string PrivatePemPkcs1() const;

 private:
  explicit RsaKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// AES-GCM with a key of 16, 24 or 32 bytes, the given 12-byte nonce and associated data; the
// sealed text is ciphertext | 16-byte tag.
Result<std::string> SealAesGcmWith(std::string_view key, std::string_view nonce, std::string_view plain,
                                   std::string_view associated);
Result<std::string> OpenAesGcmWith(std::string_view key, std::string_view nonce, std::string_view sealed,
                                   std::string_view associated);

}  // namespace orv::crypto
