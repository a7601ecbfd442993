#pragma once
// The memory routes under /api/agent, mounted by the module's Register.
#include <cstdint>
#include <string>
#include <vector>

#include "common/contract/routes.h"
#include "platform/core/result.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::memory {

void RegisterRoutes(::orv::contract::Group group);

// The memory id of the path: a decimal unsigned integer, 0 for any other text (0 names no entry).
int64_t PathId(const http::Request& r, const std::string& param);

// POST /memories/{memory_id}/attachments: 201 {"attachments": [...]}.
void UploadAttachments(const ::orv::contract::ModuleContext& ctx, http::ResponseWriter& w, http::Request& r,
                       const identity::User& user);

}  // namespace orv::agent::memory
