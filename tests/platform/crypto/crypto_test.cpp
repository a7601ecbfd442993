/*
 * Holds the crypto helpers to published vectors where the result is fixed, and to properties such
 * as size, difference and refusal where it is random. Hex and FromHex translate between raw bytes
 * and the hex text in which the vectors are written. The AES-GCM tests share a fixture with two
 * keys and rely on the sealed layout of nonce, then ciphertext, then tag. The AES block modes take
 * and return whole blocks without padding, so the PKCS #7 helpers are tested separately.
 */
#include "platform/crypto/crypto.h"
#include "platform/crypto/uuid.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::crypto {
namespace {

// Writes two lowercase digits per byte, high half first: 0xba becomes "ba".
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned char matters: a plain char above 0x7f may be negative, and the
  // shift would then index before the start of kHex.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Reads two digits at a time, so "ce" becomes the byte 0xce. A single digit left at the end is
// ignored, and std::stoi throws if a pair does not start with a number.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(CryptoTest, Sha256MatchesKnownDigests) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string digest = Sha256("abc");
  // Sha256 returns the raw 32 bytes, Sha256Hex the 64 digits of the same digest.
  ASSERT_EQ(digest.size(), kSha256Size);
  EXPECT_EQ(Hex(digest), Sha256Hex("abc"));
}

TEST(CryptoTest, HmacMatchesKnownValues) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Hex(Hmac(Hash::kSha256, "Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 384 and 512 bits are 48 and 64 bytes, so the size alone shows that the chosen hash was used.
  EXPECT_EQ(Hmac(Hash::kSha384, "Jefe", "x").size(), 48u);
  EXPECT_EQ(Hmac(Hash::kSha512, "Jefe", "x").size(), 64u);
  // An empty key is a key: HMAC-SHA256("", "") of the common test vectors.
  EXPECT_EQ(Hex(Hmac(Hash::kSha256, "", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_TRUE(EqualConstantTime("same", "same"));
  EXPECT_FALSE(EqualConstantTime("same", "sane"));
  // Differing lengths compare as unequal, even when one text is the start of the other.
  EXPECT_FALSE(EqualConstantTime("same", "sam"));
}

TEST(CryptoTest, Base64EncodesTheRfc4648Vectors) {
  struct Case {
    const char* bytes;
    const char* std;
    const char* url_raw;
  };
  // Worked for "f" (0x66, bits 01100110): the first six bits are 25, "Z"; the other two, filled up
  // with zeros, are 32, "g". Two "=" complete the group of four, and the raw URL form leaves them
  // out.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Base64Std(c.bytes), c.std);
    EXPECT_EQ(Base64URLRaw(c.bytes), c.url_raw);
    EXPECT_EQ(DecodeBase64Std(c.std), c.bytes);
    EXPECT_EQ(DecodeBase64URLRaw(c.url_raw), c.bytes);
    // The standard text can serve as padded URL input because none of these vectors contains "+"
    // or "/".
    EXPECT_EQ(DecodeBase64URLPadded(c.std), c.bytes);
  }
}

TEST(CryptoTest, Base64AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // The 24 bits split into the values 62, 63, 62, 63, exactly the two places where the alphabets
  // differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Std(bytes), "+/+/");
  EXPECT_EQ(Base64URLRaw(bytes), "-_-_");
  EXPECT_EQ(DecodeBase64URLRaw("-_-_"), bytes);
  EXPECT_EQ(DecodeBase64Std("+/+/"), bytes);
  // A decoder refuses the other alphabet instead of accepting both.
  EXPECT_EQ(DecodeBase64URLRaw("+/+/"), std::nullopt);
  EXPECT_EQ(DecodeBase64Std("-_-_"), std::nullopt);
}

TEST(CryptoTest, Base64DecodersRefuseWhatTheirFormNeverWrites) {
  // URL-safe without padding: no "=", no length of 1 mod 4, no blanks.
  for (const char* text : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zm9v Yg", "Zm9v\n", "Zg=", "Zm9v.g"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DecodeBase64URLRaw(text), std::nullopt);
  }
  // Padded forms: whole groups, padding only at the end, at most two "=".
  for (const char* text : {"Zg", "Zg=", "Z===", "====", "Zg==Zg==", "Z=g=", "Zm9v ", " Zm9v", "Zm9vYg=\n"}) {
    SCOPED_TRACE(text);
    // "Z===" fails because one character carries only six bits, less than a byte; this is why a
    // group can hold at most two "=".
    EXPECT_EQ(DecodeBase64Std(text), std::nullopt);
    EXPECT_EQ(DecodeBase64URLPadded(text), std::nullopt);
  }
}

TEST(CryptoTest, RandomBytesHaveTheirSizeAndDiffer) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so this does not fail by luck.
  EXPECT_NE(*a, *b);
  auto none = RandomBytes(0);
  // Asking for zero bytes succeeds with an empty string, which differs from a failure.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Known values of the name-based ids (as other implementations of RFC 4122 give them).
TEST(CryptoTest, NameUUIDsAreVersion5InTheirNamespace) {
  // The version is the first digit of the third group, 5 in each expected id.
  EXPECT_EQ(NameUUID(kOIDNamespace, "abc"), "7697a46f-b283-5da3-8e7c-62c11c03dd9e");
  EXPECT_EQ(NameUUID(kOIDNamespace, ""), "0a68eb57-c88a-5f34-9e9d-27f85e68af4f");
  // The namespace is given as its 16 bytes in the order of the text form,
  // 6ba7b810-9dad-11d1-80b4-00c04fd430c8, the DNS namespace of RFC 4122.
  const std::array<unsigned char, 16> dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(NameUUID(dns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(CryptoTest, WipeZeroesInPlace) {
  std::string secret = "hunter2";
  Wipe(secret);
  // The length stays 7: the bytes are overwritten, the string is not cleared.
  EXPECT_EQ(secret, std::string(7, '\0'));
}

// Hashing a phrase gives a key of exactly the 32 bytes that SealAesGcm and OpenAesGcm demand, and
// two phrases give two unrelated keys.
class AesGcmTest : public ::testing::Test {
 protected:
  const std::string key_ = Sha256("key one");
  const std::string other_key_ = Sha256("key two");
};

TEST_F(AesGcmTest, SealedBytesOpenAndHaveNonceAndTagAround) {
  for (const std::string& plain : {std::string(), std::string("hello"), std::string(1000, 'x'), std::string("\0\1\2", 3)}) {
    auto sealed = SealAesGcm(key_, plain);
    ASSERT_TRUE(sealed) << sealed.error().message;
    // GCM adds no padding, so the ciphertext is as long as the text: "hello" gives 12 + 5 + 16 =
    // 33 bytes, and empty text still gives 28.
    EXPECT_EQ(sealed->size(), kGcmNonceSize + plain.size() + kGcmTagSize);
    auto opened = OpenAesGcm(key_, *sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(AesGcmTest, EachSealDrawsAFreshNonce) {
  auto a = SealAesGcm(key_, "same text");
  auto b = SealAesGcm(key_, "same text");
  ASSERT_TRUE(a && b);
  // Key and text are the same, so only the nonce can make the results differ. Repeating a nonce
  // under one GCM key would expose the XOR of the two texts and weaken the tag.
  EXPECT_NE(a->substr(0, kGcmNonceSize), b->substr(0, kGcmNonceSize));
  EXPECT_NE(*a, *b);
}

TEST_F(AesGcmTest, OpensAKnownSealedValue) {
  // NIST GCM test case 14: AES-256, zero key, zero nonce, one zero block.
  const std::string zero_key(32, '\0');
  // Put together by hand as nonce, ciphertext and tag, which fixes the stored layout: values
  // sealed earlier stop opening if the order changes.
  const std::string sealed = std::string(12, '\0') + FromHex("cea7403d4d606b6e074ec5d3baf39d18") +
                             FromHex("d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = OpenAesGcm(zero_key, sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, std::string(16, '\0'));
}

TEST_F(AesGcmTest, AlteredCutOrForeignValuesDoNotOpen) {
  auto sealed = SealAesGcm(key_, "attack at dawn");
  ASSERT_TRUE(sealed);
  // One position in each part: the nonce, the first and the sixth byte of the ciphertext, and the
  // last byte of the tag. For this text of 14 bytes they are 0, 12, 17 and 41.
  for (size_t at : {size_t{0}, kGcmNonceSize, kGcmNonceSize + 5, sealed->size() - 1}) {
    std::string tampered = *sealed;
    tampered[at] ^= 0x01;
    EXPECT_FALSE(OpenAesGcm(key_, tampered)) << "flipped byte " << at;
  }
  EXPECT_FALSE(OpenAesGcm(key_, sealed->substr(0, sealed->size() - 1)));
  // One byte less than nonce and tag together, so the length has to be checked before the value is
  // split.
  EXPECT_FALSE(OpenAesGcm(key_, sealed->substr(0, kGcmNonceSize + kGcmTagSize - 1)));
  EXPECT_FALSE(OpenAesGcm(other_key_, *sealed));
}

TEST_F(AesGcmTest, KeysMustBe32Bytes) {
  EXPECT_FALSE(SealAesGcm("short", "x"));
  auto sealed = SealAesGcm(key_, "x");
  ASSERT_TRUE(sealed);
  // One byte too many (33) is refused, not cut down to 32.
  EXPECT_FALSE(OpenAesGcm(key_ + "!", *sealed));
}

}  // namespace
}  // namespace orv::crypto

namespace orv::crypto {
namespace {

TEST(Md5, MatchesKnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// The block modes against the published AES test vectors (first block of each), both ways.
TEST(AesBlockModes, MatchThePublishedVectorsBothWays) {
  const std::string plain = FromHex("6bc1bee22e409f96e93d7e117393172a");
  const std::string key128 = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  // The key length selects the AES variant: 16 bytes here, 32 for CBC below.
  auto ecb = AesEcb(Cipher::kEncrypt, key128, plain);
  ASSERT_TRUE(ecb);
  EXPECT_EQ(Hex(*ecb), "3ad77bb40d7a3660a89ecaf32466ef97");
  EXPECT_EQ(AesEcb(Cipher::kDecrypt, key128, *ecb).value(), plain);

  const std::string key256 = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = FromHex("000102030405060708090a0b0c0d0e0f");
  auto cbc = AesCbc(Cipher::kEncrypt, key256, iv, plain);
  ASSERT_TRUE(cbc);
  EXPECT_EQ(Hex(*cbc), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  EXPECT_EQ(AesCbc(Cipher::kDecrypt, key256, iv, *cbc).value(), plain);

  EXPECT_FALSE(AesEcb(Cipher::kEncrypt, "short key", plain));
  // This text has 17 bytes, one more than a block. Nothing is padded on the way in, so callers
  // bring whole blocks.
  EXPECT_FALSE(AesEcb(Cipher::kEncrypt, key128, "not a whole block"));
  EXPECT_FALSE(AesCbc(Cipher::kDecrypt, key256, "short iv", plain));
}

TEST(Pkcs7, PadsToTheBlockAndRemovesOnlyAValidPadding) {
  for (size_t size : {0, 15, 16, 17}) {
    std::string padded = PadPkcs7(std::string(size, 'x'), 16);
    // Integer division gives 16 bytes for sizes 0 and 15, and 32 for 16 and 17. A full block is
    // added even when the text already fits, so the last byte is always a padding count.
    EXPECT_EQ(padded.size(), (size / 16 + 1) * 16) << size;
    EXPECT_EQ(UnpadPkcs7(padded, 16), Padding::kValid) << size;
    // UnpadPkcs7 shortens the string it is given.
    EXPECT_EQ(padded, std::string(size, 'x'));
  }
  // The last byte names the padding length. Zero, more than the block or more than the string is
  // kBadLength; a fitting length whose bytes do not all repeat it is kBadBytes, as in 01 02, where
  // the count is 2 but the byte before it is 1. After a refusal the string keeps its size.
  struct Case {
    std::string bytes;
    Padding result;
    size_t left;  // the size afterwards
  } cases[] = {
      {std::string(32, '\x20'), Padding::kValid, 0},  // a whole block of 32 as padding
      {std::string(31, 'a') + '\x01', Padding::kValid, 31},
      {std::string(32, 'a') + '\x00', Padding::kBadLength, 33},
      {std::string(40, '\x21'), Padding::kBadLength, 40},  // 33: above the block
      {std::string("ab\x05", 3), Padding::kBadLength, 3},  // above the size
      {std::string(30, 'a') + "\x01\x02", Padding::kBadBytes, 32},
      {"", Padding::kBadLength, 0},
  };
  for (auto& c : cases) {
    // Works on a copy, since the call changes the string and the messages still print the input.
    std::string bytes = c.bytes;
    EXPECT_EQ(UnpadPkcs7(bytes, 32), c.result) << Hex(c.bytes);
    EXPECT_EQ(bytes.size(), c.left) << Hex(c.bytes);
  }
}

}  // namespace
}  // namespace orv::crypto
