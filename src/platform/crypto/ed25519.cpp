/*
 * Checks an Ed25519 signature by loading the PEM key through an in-memory BIO and handing key,
 * message and signature to OpenSSL in one call; smart pointers free each object on every return
 * path.
 */
#include "platform/crypto/ed25519.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace orv::crypto {

Result<> VerifyEd25519(std::string_view public_key_pem, std::string_view message, std::string_view signature) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())),
                                                &BIO_free);
  if (!bio) return Fail("ed25519: out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  // A PEM block can hold another kind of key, so the type is checked before verification is set
  // up.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return Fail("ed25519: not an Ed25519 public key", ErrorCode::kInvalid);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a separate
  // digest for it.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return Fail("ed25519: verifier set-up failed");
  if (EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return Fail("ed25519: signature does not verify", ErrorCode::kInvalid);
  return Ok();
}

}  // namespace orv::crypto
