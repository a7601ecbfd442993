#pragma once
// Reading a stored message aloud: POST "/voice/tts/stream", raw PCM from the audio cache or
// streamed from the speech service while a copy goes into the cache.
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "common/identity/user.h"
#include "platform/core/result.h"
#include "platform/http/http.h"

namespace orv::agent::voice {

void StreamTTS(const contract::ModuleContext& ctx, http::ResponseWriter& w, http::Request& r,
               const identity::User& user);

// <DataDir>/cache/voice/<sha256 of message id, a zero byte and voice id>.pcm
std::string TTSCachePath(std::string_view message_id, std::string_view voice_id);

// Serves the cached audio when a non-empty file is there; an empty one is deleted (a miss).
Result<bool> WriteCachedAudio(http::ResponseWriter& w, const std::string& path);

}  // namespace orv::agent::voice
