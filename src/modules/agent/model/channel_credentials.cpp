/*
 * Walks the fixed list of credential keys over a channel's config to seal, open, mask or restore
 * those values, and leaves the other keys alone. Only top-level keys are looked at, so a
 * credential nested deeper would pass through unsealed and unmasked.
 */
#include "modules/agent/model/channel_credentials.h"

#include <algorithm>

#include "common/record/json_text.h"


namespace orv::agent::model {

namespace {

bool IsFilledText(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

}  // namespace

bool IsChannelCredentialKey(std::string_view key) {
  return std::ranges::find(kChannelCredentialKeys, key) != kChannelCredentialKeys.end();
}

// Works on its own copy, so a failure midway returns the error and no half-sealed config. Anything
// but an object is stored as {}.
Result<std::string> SealedChannelConfigText(secret::KeyCache& keys, Json config) {
  if (!config.is_object()) config = Json::object();
  for (auto key : kChannelCredentialKeys) {
    auto it = config.find(std::string(key));
    if (it == config.end() || !IsFilledText(*it)) continue;
    const auto& plain = it->get_ref<const std::string&>();
    // Without this check a config saved again would have its credentials sealed twice, and one
    // opening would no longer yield the plain text.
    if (secret::IsSealed(plain)) continue;
    auto sealed = secret::Seal(keys, plain);
    if (!sealed) return Fail(sealed.error());
    *it = std::move(*sealed);
  }
  return json::Dump(config);
}

Result<Json> OpenChannelConfig(secret::KeyCache& keys, std::string_view config_json) {
  Json config = record::JsonTextObject(config_json);
  for (auto key : kChannelCredentialKeys) {
    auto it = config.find(std::string(key));
    if (it == config.end() || !it->is_string()) continue;
    auto plain = secret::Open(keys, it->get_ref<const std::string&>());
    // The cause names the key only: nothing of the value reaches an error text.
    if (!plain) return Fail("渠道凭据无法解密: " + std::string(key));
    *it = std::move(*plain);
  }
  return config;
}

// Only config_json of the copy changes, and it then holds plain credentials: it has to go through
// SealedChannelConfigText before being stored.
Result<Channel> OpenedChannel(secret::KeyCache& keys, Channel channel) {
  auto config = OpenChannelConfig(keys, channel.config_json);
  if (!config) return Fail(config.error());
  channel.config_json = json::Dump(*config);
  return channel;
}

Json MaskedChannelConfig(Json config) {
  for (auto key : kChannelCredentialKeys) {
    auto it = config.find(std::string(key));
    // An empty credential stays empty, so the answer still shows that none is set.
    if (it != config.end() && IsFilledText(*it)) *it = std::string(secret::kMask);
  }
  return config;
}

void KeepMaskedChannelCredentials(Json& incoming, const Json& stored) {
  for (auto key : kChannelCredentialKeys) {
    auto it = incoming.find(std::string(key));
    if (it == incoming.end() || !it->is_string() || it->get_ref<const std::string&>() != secret::kMask) continue;
    // With "s1" stored, an incoming "********" becomes "s1". With nothing stored the key is
    // dropped, or the mask itself would be saved as the credential. Erasing is fine here because
    // the loop runs over the key list, not over the JSON.
    auto old = stored.find(std::string(key));
    if (old == stored.end()) {
      incoming.erase(it);
    } else {
      *it = *old;
    }
  }
}

}  // namespace orv::agent::model
