#include "common/secret/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "support/test_support.h"

namespace orv::secret {
namespace {

Key KeyIn(const test::TempDir& dir, const std::string& name = "conf/secret.key") {
  auto key = Key::LoadOrCreate(dir.Join(name));
  EXPECT_TRUE(key) << key.error().message;
  return *key;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(SecretTest, SealedTextsOpenToWhatWasSealed) {
  test::TempDir dir;
  const Key key = KeyIn(dir);
  const std::string texts[] = {"", "s3cret", "密码 with spaces", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n",
                               std::string("nul\0inside", 10), std::string(5000, 'x')};
  for (const auto& plain : texts) {
    auto sealed = key.Seal(plain);
    ASSERT_TRUE(sealed) << plain;
    EXPECT_TRUE(sealed->starts_with("enc:v1:")) << *sealed;
    EXPECT_TRUE(IsSealed(*sealed));
    if (plain.size() > 3) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto again = key.Seal(plain);
    EXPECT_NE(*sealed, *again) << "a fresh nonce each time";
    EXPECT_EQ(key.Open(*sealed).value(), plain);
    EXPECT_EQ(key.Open(*again).value(), plain);
  }
}

TEST(SecretTest, TextWithoutThePrefixIsAnsweredAsGiven) {
  test::TempDir dir;
  const Key key = KeyIn(dir);
  for (const std::string text : {"", "plain password", "enc:v2:AAAA", "ENC:V1:AAAA", " enc:v1:AAAA"}) {
    EXPECT_FALSE(IsSealed(text)) << text;
    EXPECT_EQ(key.Open(text).value(), text);
  }
}

TEST(SecretTest, AlteredOrForeignSealsDoNotOpen) {
  test::TempDir dir;
  const Key key = KeyIn(dir);
  const Key other = KeyIn(dir, "other.key");
  const std::string sealed = key.Seal("bot-secret").value();
  const size_t body = kPrefix.size();
  auto flipped = [&](size_t at) {
    std::string s = sealed;
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"nonce altered", flipped(body + 1)},
      {"ciphertext altered", flipped(body + 18)},
      {"tag altered", flipped(sealed.size() - 4)},
      {"cut short", sealed.substr(0, sealed.size() - 4)},
      {"nothing behind the prefix", std::string(kPrefix)},
      {"not base64", std::string(kPrefix) + "!!!!not base64!!!!"},
      {"base64 of too few bytes", std::string(kPrefix) + "QUJD"},
      {"sealed under another key", other.Seal("bot-secret").value()},
  };
  for (const auto& c : cases) {
    auto opened = key.Open(c.text);
    EXPECT_FALSE(opened) << c.name << ": " << (opened ? *opened : "");
  }
}

TEST(SecretTest, TheKeyFileIsPrivateAndReadAgainByTheNextStart) {
  test::TempDir dir;
  const std::string path = dir.Join("static/conf/secret.key");
  auto first = Key::LoadOrCreate(path);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(std::filesystem::file_size(path), Key::kSize);
  EXPECT_EQ(std::vector<std::string>{"secret.key"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Join("static/conf")))
      names.push_back(e.path().filename());
    return names;
  }()) << "no temporary file left behind";

  const std::string sealed = first->Seal("kept across restarts").value();
  const std::string before = test::ReadFile(path);
  auto next = Key::LoadOrCreate(path);
  ASSERT_TRUE(next);
  EXPECT_EQ(test::ReadFile(path), before);
  EXPECT_EQ(next->Open(sealed).value(), "kept across restarts");
}

TEST(SecretTest, AKeyFileOfTheWrongSizeIsAnErrorAndLeftAlone) {
  test::TempDir dir;
  dir.Write("secret.key", "too short\n");
  auto key = Key::LoadOrCreate(dir.Join("secret.key"));
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().message.find("secret.key"), std::string::npos) << key.error().message;
  EXPECT_EQ(test::ReadFile(dir.Join("secret.key")), "too short\n");
}

TEST(SecretTest, RacingFirstStartsAgreeOnOneKey) {
  test::TempDir dir;
  const std::string path = dir.Join("conf/secret.key");
  std::vector<std::optional<Key>> keys(8);
  std::vector<std::thread> threads;
  for (auto& slot : keys)
    threads.emplace_back([&path, &slot] {
      if (auto key = Key::LoadOrCreate(path)) slot = *key;
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(keys[0]);
  const std::string sealed = keys[0]->Seal("one key").value();
  for (const auto& key : keys) {
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Open(sealed).value(), "one key");
  }
}

TEST(SecretTest, TheDataKeyLivesInTheConfFolderOfTheDataFolder) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path().c_str());
  EXPECT_EQ(DefaultKeyPath(), paths::StaticDir() + "/conf/secret.key");
  KeyCache keys;
  const std::string sealed = Seal(keys, "data folder secret").value();
  EXPECT_EQ(Open(keys, sealed).value(), "data folder secret");
  EXPECT_EQ(Mode(DefaultKeyPath()), 0600u);
  EXPECT_EQ(KeyIn(dir, DefaultKeyPath().substr(dir.path().size() + 1)).Open(sealed).value(), "data folder secret");
  EXPECT_EQ(Open(keys, "never sealed").value(), "never sealed");
}

}  // namespace
}  // namespace orv::secret
