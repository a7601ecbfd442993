#pragma once
// The document helper tools: five edits of a Feishu cloud document that spare the model block
// structures and indexes (append text, append Markdown, replace text, clear and write, delete
// a section by its heading). Every block call names the latest revision.
//
// A listing or a delete that the platform refuses ends the helper before anything further is
// sent, so a rewrite never writes over a document it could not clear; the final write's own
// refusal comes back as "ok" false with the platform's answer under "result".
#include <string_view>

#include "modules/agent/feishuapi/client.h"

namespace orv::agent::feishuapi {

// The name the Markdown append reports as its "converter".
inline constexpr std::string_view kMarkdownConverter = "orvane-markdown";
// Children read per listing page; further pages follow while the platform says "has_more".
inline constexpr int kDocxChildrenPage = 500;

// Runs the named helper with the access token; the answer object, or the error whose text the
// model reads.
Result<Json> ExecuteDocxHelper(const ContextPtr& ctx, const Client& client, std::string_view access_token,
                               std::string_view tool, const Json& arguments);

// The direct children of a block, every page of them.
Result<Json> DocxChildren(const ContextPtr& ctx, const Client& client, std::string_view token,
                          std::string_view document_id, std::string_view block_id);

}  // namespace orv::agent::feishuapi
