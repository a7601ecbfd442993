#pragma once
// The credentials inside a channel's config ("app_secret", "secret", "encrypt_key",
// "verification_token", "bot_token") are sealed with common/secret whenever a config is
// written, opened here and only here when a config is used, and answered masked. Values stored
// before sealing existed read as they are.
#include <array>
#include <string>
#include <string_view>

#include "common/secret/secret.h"
#include "modules/agent/model/channel.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::model {

inline constexpr std::array<std::string_view, 5> kChannelCredentialKeys = {"app_secret", "secret", "encrypt_key",
                                                                    "verification_token", "bot_token"};

bool IsChannelCredentialKey(std::string_view key);

// The config as stored: each credential that is a non-empty text sealed (one already sealed is
// kept as it is), written as JSON text.
Result<std::string> SealedChannelConfigText(secret::KeyCache& keys, Json config);

// The stored config text decoded (an object; {} for anything else) with its credentials opened.
Result<Json> OpenChannelConfig(secret::KeyCache& keys, std::string_view config_json);

// A copy of the channel whose config_json holds the opened config: what the bots are handed.
Result<Channel> OpenedChannel(secret::KeyCache& keys, Channel channel);

// The config as answers show it: each credential that is a non-empty text is "********".
Json MaskedChannelConfig(Json config);

// A credential sent back as "********" takes the stored value again.
void KeepMaskedChannelCredentials(Json& incoming, const Json& stored);

}  // namespace orv::agent::model
