/*
 * Wraps OpenSSL for RSA keys and for AES-GCM where the caller supplies the nonce. Parsing or
 * generating yields an RsaKey holding a shared EVP_PKEY, which the signing, verifying and
 * PEM-writing methods borrow. The GCM pair is separate from the keys: both directions get a
 * checked context from GcmContext, then pass in associated data, text and tag in that order.
 */
#include "platform/crypto/rsa.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace orv::crypto {
namespace {

using Pkey = EVP_PKEY;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

constexpr size_t kTagSize = 16;
constexpr size_t kNonceSize = 12;

const unsigned char* AsBytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Takes ownership of key. The deleter restores the type, so the header can hold a plain void
// pointer without OpenSSL's types; copies of an RsaKey share one key and the last one frees it.
std::shared_ptr<void> Hold(Pkey* key) {
  return std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<Pkey*>(p)); });
}

// The BIO reads text in place without copying it, so text must outlive the BIO.
BioPtr ReadBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Copies the bytes out, because the memory belongs to the BIO and goes away with it.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Runs write against a memory BIO and returns what it wrote. Allocation or write failure gives an
// empty string, which is how the PEM methods report errors.
template <class Write>
std::string ToPem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || write(bio.get()) != 1) return "";
  return Drain(bio.get());
}

const EVP_CIPHER* GcmCipher(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

Result<CipherCtxPtr> GcmContext(std::string_view key, std::string_view nonce, bool encrypt) {
  const EVP_CIPHER* cipher = GcmCipher(key.size());
  if (!cipher) return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  // The context is set up with GCM's default nonce length of 12 and reads that many bytes from the
  // pointer, so any other length must stop here.
  if (nonce.size() != kNonceSize) return Fail("cipher: incorrect nonce length given to GCM");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, AsBytes(key), AsBytes(nonce), encrypt ? 1 : 0) != 1)
    return Fail("cipher: initialisation failed");
  return ctx;
}

}  // namespace

Result<RsaKey> RsaKey::ParsePrivatePem(std::string_view pem) {
  if (pem.find("-----BEGIN") == std::string_view::npos) return Fail("invalid private key");
  auto bio = ReadBio(pem);
  Pkey* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) return Fail("invalid private key");
  // Ownership is taken before the type test, so that refusing a key of another type still frees
  // it.
  auto held = Hold(key);
  if (!EVP_PKEY_is_a(key, "RSA")) return Fail("invalid private key");
  return RsaKey(std::move(held));
}

Result<RsaKey> RsaKey::ParsePublicPem(std::string_view pem) {
  // Text with no PEM marker gets its own message, distinct from a block that is present but cannot
  // be read.
  if (pem.find("-----BEGIN") == std::string_view::npos) return Fail("invalid public key");
  auto bio = ReadBio(pem);
  Pkey* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) return Fail("x509: malformed public key");
  auto held = Hold(key);
  if (!EVP_PKEY_is_a(key, "RSA")) return Fail("invalid public key type");
  return RsaKey(std::move(held));
}

Result<RsaKey> RsaKey::Generate(int bits) {
  Pkey* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!key) return Fail("rsa: key generation failed");
  // A generated key holds both halves, so it can sign, verify and be written in each PEM form.
  return RsaKey(Hold(key));
}

Result<std::string> RsaKey::SignSha256(std::string_view message) const {
  auto* key = static_cast<Pkey*>(key_.get());
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t size = 0;
  // With a null output this call signs nothing and only reports how much room a signature needs,
  // 256 bytes for a 2048-bit key.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, AsBytes(message), message.size()) != 1)
    return Fail("rsa: signing failed");
  std::string sig(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, AsBytes(message), message.size()) != 1)
    return Fail("rsa: signing failed");
  // The second call sets size to the length really written, which may be below the first estimate.
  sig.resize(size);
  return sig;
}

Result<> RsaKey::VerifySha256(std::string_view message, std::string_view signature) const {
  auto* key = static_cast<Pkey*>(key_.get());
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    return Fail("crypto/rsa: verification error");
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors; comparing
  // with 1 treats them all as failure.
  if (EVP_DigestVerify(ctx.get(), AsBytes(signature), signature.size(), AsBytes(message), message.size()) != 1)
    return Fail("crypto/rsa: verification error");
  return Ok();
}

std::string RsaKey::PrivatePem() const {
  auto* key = static_cast<Pkey*>(key_.get());
  // The null cipher and passphrase arguments make OpenSSL write the key unencrypted, so the
  // returned text is itself the secret.
  return ToPem([key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string RsaKey::PrivatePemPkcs1() const {
  auto* key = static_cast<Pkey*>(key_.get());
  return ToPem(
      [key](BIO* b) { return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string RsaKey::PublicPem() const {
  auto* key = static_cast<Pkey*>(key_.get());
  return ToPem([key](BIO* b) { return PEM_write_bio_PUBKEY(b, key); });
}

// The caller must never use a nonce twice under one key, as GCM loses its protection then. The
// nonce is not part of the result: 5 bytes of text give 21 bytes, ciphertext and tag.
Result<std::string> SealAesGcmWith(std::string_view key, std::string_view nonce, std::string_view plain,
                                   std::string_view associated) {
  auto ctx = GcmContext(key, nonce, true);
  if (!ctx) return Fail(ctx.error());
  int len = 0;
  std::string out(plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A null output marks the input as associated data, which the tag covers but the result does not
  // contain. It has to go in before the text.
  if (!associated.empty() &&
      EVP_EncryptUpdate(ctx->get(), nullptr, &len, AsBytes(associated), static_cast<int>(associated.size())) != 1)
    return Fail("cipher: encryption failed");
  if (EVP_EncryptUpdate(ctx->get(), o, &len, AsBytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + plain.size()) != 1)
    return Fail("cipher: encryption failed");
  return out;
}

Result<std::string> OpenAesGcmWith(std::string_view key, std::string_view nonce, std::string_view sealed,
                                   std::string_view associated) {
  auto ctx = GcmContext(key, nonce, false);
  if (!ctx) return Fail(ctx.error());
  // Guards the subtraction below from wrapping. Exactly 16 bytes is a tag over an empty text and
  // may still authenticate.
  if (sealed.size() < kTagSize) return Fail("cipher: message authentication failed");
  const std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!associated.empty() &&
      EVP_DecryptUpdate(ctx->get(), nullptr, &len, AsBytes(associated), static_cast<int>(associated.size())) != 1)
    return Fail("cipher: message authentication failed");
  // Only the final call compares the tag, so out is returned after it succeeds and not before. The
  // same associated data as at sealing is needed for the tags to match.
  if (EVP_DecryptUpdate(ctx->get(), o, &len, AsBytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), o + len, &len) != 1)
    return Fail("cipher: message authentication failed");
  return out;
}

}  // namespace orv::crypto
