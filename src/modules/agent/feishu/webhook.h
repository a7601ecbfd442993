#pragma once
// The HTTP callback of one Feishu channel: Feishu's address check (the URL challenge), clicks
// on the stop button of the work card, and every other event, handed to HandleEvent in a task
// of its own while Feishu is answered "success" at once.
//
// Nothing is taken on trust: an "encrypt" body must decrypt under the channel's encrypt key;
// with an encrypt key every other request carries the platform's signature, with a
// verification token the event's token must match; a channel with neither takes no callback.
// Failures answer 401 before anything is done.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "platform/core/result.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::feishu {

class Manager;

void Webhook(const ::orv::contract::ModuleContext& ctx, Manager& manager, http::ResponseWriter& w,
             const http::Request& r, int64_t channel_id);

// Echoes a body's non-blank "challenge" as {"challenge": ...} and reports true; else writes
// nothing and reports false.
bool WriteChallengeOrOK(http::ResponseWriter& w, const Json& body);

// The object of an encrypted callback: the text is standard base64 of a 16-byte IV followed by
// AES-256-CBC blocks under the SHA-256 of the encrypt key; the JSON runs from the first "{" to
// the last "}" of the plain text.
Result<Json> DecryptEventBody(std::string_view encrypt_key, std::string_view encrypted);

// The signature a signed callback carries in "X-Lark-Signature": lower-case hex SHA-256 of
// timestamp, nonce, encrypt key and raw body joined.
std::string EventSignature(std::string_view timestamp, std::string_view nonce, std::string_view encrypt_key,
                           std::string_view body);

// A card-action answer: {"toast": {"type": "success" or "error", "content": message}}.
void WriteCardActionToast(http::ResponseWriter& w, bool ok, std::string_view message);

}  // namespace orv::agent::feishu
