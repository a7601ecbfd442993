// RSA keys from PEM, PKCS #1 v1.5 signatures over SHA-256, and AES-GCM with a given nonce and
// associated data.
#include "platform/crypto/rsa.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"

namespace orv::crypto {
namespace {

TEST(RsaKeys, SignaturesVerifyOnlyForTheirMessageAndKey) {
  auto key = RsaKey::Generate(2048);
  auto other = RsaKey::Generate(2048);
  ASSERT_TRUE(key && other);
  // The public key goes through its PEM text, so the checks below also cover writing and reading
  // it.
  auto pub = RsaKey::ParsePublicPem(key->PublicPem());
  ASSERT_TRUE(pub);
  // Both PEM forms must yield the same private key, since one public key verifies the signatures
  // of either.
  for (const std::string& pem : {key->PrivatePem(), key->PrivatePemPkcs1()}) {
    auto signer = RsaKey::ParsePrivatePem(pem);
    ASSERT_TRUE(signer) << pem.substr(0, 40);
    auto sig = signer->SignSha256("GET\n/path\n");
    ASSERT_TRUE(sig);
    // A signature is as long as the modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(sig->size(), 256u);
    EXPECT_TRUE(pub->VerifySha256("GET\n/path\n", *sig));
    EXPECT_FALSE(pub->VerifySha256("GET\n/path2\n", *sig));
    EXPECT_FALSE(RsaKey::ParsePublicPem(other->PublicPem())->VerifySha256("GET\n/path\n", *sig));
  }
}

TEST(RsaKeys, TextsThatAreNotRsaKeys) {
  auto key = RsaKey::Generate(2048);
  ASSERT_TRUE(key);
  EXPECT_EQ(RsaKey::ParsePrivatePem("no block here").error().message, "invalid private key");
  EXPECT_EQ(RsaKey::ParsePublicPem("").error().message, "invalid public key");
  // The two parsers do not stand in for each other, although a private key contains the public
  // one.
  EXPECT_FALSE(RsaKey::ParsePrivatePem(key->PublicPem()));
  EXPECT_FALSE(RsaKey::ParsePublicPem(key->PrivatePem()));
}

TEST(AesGcmWith, OpensOnlyWhatWasSealedUnderTheSameKeyNonceAndData) {
  const std::string nonce = "0123456789ab";
  // The three AES key sizes: 128, 192 and 256 bits.
  for (size_t size : {16u, 24u, 32u}) {
    const std::string key(size, 'k');
    auto sealed = SealAesGcmWith(key, nonce, "{\"trade\":1}", "transaction");
    ASSERT_TRUE(sealed) << size;
    EXPECT_EQ(OpenAesGcmWith(key, nonce, *sealed, "transaction").value(), "{\"trade\":1}");
    // The associated data is not encrypted, but the tag covers it, so a different value fails
    // although key, nonce and bytes match.
    EXPECT_FALSE(OpenAesGcmWith(key, nonce, *sealed, "other"));
    EXPECT_FALSE(OpenAesGcmWith(key, "0123456789ac", *sealed, "transaction"));
    std::string altered = *sealed;
    altered[0] ^= 1;
    EXPECT_FALSE(OpenAesGcmWith(key, nonce, altered, "transaction"));
  }
  EXPECT_FALSE(SealAesGcmWith(std::string(20, 'k'), nonce, "x", ""));
  EXPECT_FALSE(SealAesGcmWith(std::string(32, 'k'), "short", "x", ""));
  // Four bytes cannot even hold the 16-byte tag, so the input is refused by its length.
  EXPECT_FALSE(OpenAesGcmWith(std::string(32, 'k'), nonce, "tiny", ""));
}

}  // namespace
}  // namespace orv::crypto
