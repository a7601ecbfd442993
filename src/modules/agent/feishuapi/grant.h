#pragma once
// Right after an agent creates a cloud document as the app, the conversation gets edit rights
// on it: the group chat when the session talks to one ("chat_id"), else the user.
#include <optional>
#include <string_view>

#include "modules/agent/feishuapi/client.h"

namespace orv::agent::feishuapi {

struct GrantOutcome {
  bool attempted = false;
  // {"shared", "document_id", "member_type", "member_id", "permission": "edit"} once attempted.
  Json answer;
  std::optional<Error> error;  // set when the grant was attempted and failed
};

// Acts only on a POST to "/open-apis/docx/v1/documents" whose answer has "code" 0 and a
// "data"."document"."document_id", with a member id that is not blank; anything else is not
// attempted and sends nothing.
GrantOutcome ShareCreatedDocxWithConversation(const ContextPtr& ctx, const Client& client, std::string_view token,
                                              std::string_view method, std::string_view path, const Json& answer,
                                              std::string_view receive_id_type, std::string_view member_id);

}  // namespace orv::agent::feishuapi
