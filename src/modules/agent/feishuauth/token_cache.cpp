/*
 * Keeps token data as JSON files, one per app and key. Saving stamps a copy with the time, seals
 * its tokens and replaces the file; loading reads the file by the same naming rule and opens the
 * tokens again. The expiry checks take the loaded object and count from the "cached_at" stamp that
 * saving put there.
 */
#include "modules/agent/feishuauth/token_cache.h"

#include <cerrno>
#include <cmath>

#include "config/paths.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"

namespace orv::feishuauth {

namespace {

// Files larger than this are no token file.
constexpr size_t kMaxCacheFileBytes = 1 << 20;
// Saving and loading both walk this list, so a member named here is sealed and opened alike.
constexpr std::string_view kSealedMembers[] = {"access_token", "refresh_token"};

// Dropping dots and slashes keeps the result a single file name part: "../a.b" becomes "ab".
std::string SafePart(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (ok) out.push_back(c);
  }
  return out.empty() ? std::string("default") : out;
}

std::string Text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number's whole part (a float truncated toward zero); 0 for anything else, texts included.
int64_t WholeSeconds(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  const double d = it->get<double>();
  // Converting a double outside the int64_t range is undefined in C++; the bound also leaves room
  // for the sums in TokenExpired.
  if (!std::isfinite(d) || std::fabs(d) > 1e15) return 0;
  return static_cast<int64_t>(d);
}

}  // namespace

Result<confined::Folder> TokenCacheFolder() {
  auto folder = confined::MakeServerFolders(paths::StaticDir(), "feishu/token_cache", 0700);
  if (!folder) return folder;
  // Set explicitly as well, so a folder that already existed with a wider mode is narrowed before
  // a file goes in.
  if (auto owned = folder->SetMode(0700); !owned) return Fail(owned.error());
  return folder;
}

std::string TokenCacheName(std::string_view app_id, std::string_view key) {
  std::string name = SafePart(app_id);
  if (!key.empty()) name += "_" + SafePart(key);
  return name + ".json";
}

std::string TokenCachePath(std::string_view app_id, std::string_view key) {
  auto folder = TokenCacheFolder();
  return (folder ? folder->path() : paths::Join(paths::StaticDir(), "feishu/token_cache")) + "/" +
         TokenCacheName(app_id, key);
}

std::string SessionTokenCacheKey(std::string_view session_id) { return "session_" + std::string(session_id); }

Result<> SaveCachedToken(secret::KeyCache& keys, std::string_view app_id, const Json& token_data,
                         std::string_view key, int64_t now_unix) {
  Json data = token_data.is_object() ? token_data : Json::object();
  // Loading has no such fallback: data saved with an empty key and open_id "ou_1" is found again
  // only under the key "ou_1".
  const std::string cache_key = key.empty() ? str::Trim(Text(data, "open_id")) : std::string(key);
  data["cached_at"] = now_unix;
  for (std::string_view member : kSealedMembers) {
    const std::string token = Text(data, member);
    // An absent, empty or non-text token is left as it is. A failed seal returns before anything
    // is written, so the earlier file stays.
    if (token.empty()) continue;
    auto sealed = secret::Seal(keys, token);
    if (!sealed) return Fail(sealed.error());
    data[std::string(member)] = std::move(*sealed);
  }
  auto text = json::Encode(data, {.indent = true});
  if (!text) return Fail(text.error());
  auto folder = TokenCacheFolder();
  auto written = folder ? folder->ReplaceFile(TokenCacheName(app_id, cache_key), *text + "\n", 0600)
                        : Result<>(Fail(folder.error()));
  if (!written) return Fail("写入飞书授权缓存失败: " + written.error().message, ErrorCode::kIO);
  return Ok();
}

// Read beneath the data folder as the cache is written, without making its folders.
std::optional<Json> LoadCachedTokenFile(std::string_view app_id, std::string_view key) {
  auto text = confined::ReadServerFile(paths::StaticDir(), "feishu/token_cache/" + TokenCacheName(app_id, key),
                                 kMaxCacheFileBytes);
  if (!text) return std::nullopt;
  auto object = json::Parse(*text);
  if (!object || !object->is_object()) return std::nullopt;
  return std::move(*object);
}

std::optional<Json> LoadCachedToken(secret::KeyCache& keys, std::string_view app_id, std::string_view key) {
  auto data = LoadCachedTokenFile(app_id, key);
  if (!data) return std::nullopt;
  for (std::string_view member : kSealedMembers) {
    auto it = data->find(member);
    if (it == data->end() || !it->is_string()) continue;
    // Text without the sealed prefix comes from a file written before sealing and passes as it is.
    auto opened = secret::Open(keys, it->get<std::string>());
    if (opened) {
      *it = std::move(*opened);
    } else {
      // The rest of the object survives, so the caller sees a missing token instead of sealed
      // text. The iterator is not used after this; the next round looks up its own.
      data->erase(it);
    }
  }
  return data;
}

bool TokenExpired(const Json& token_data, int64_t now_unix) {
  const int64_t expires_in = WholeSeconds(token_data, "expires_in");
  // With cached_at 1000 and expires_in 7200 this turns true at 7900. A lifetime of 300 or less is
  // expired from the moment of saving.
  return expires_in > 0 && now_unix >= WholeSeconds(token_data, "cached_at") + expires_in - kTokenValidityMarginSeconds;
}

bool TokenValid(const std::optional<Json>& token_data, int64_t now_unix) {
  if (!token_data || !token_data->is_object()) return false;
  // Data without a positive lifetime is neither expired nor valid, so the two functions are not
  // opposites.
  return WholeSeconds(*token_data, "expires_in") > 0 && !TokenExpired(*token_data, now_unix);
}

}  // namespace orv::feishuauth
