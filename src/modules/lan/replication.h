#pragma once
// Plain helpers of message replication and file transfer.
#include <string>
#include <string_view>

#include "modules/lan/manager.h"
#include "platform/core/result.h"

namespace orv::lan {

// A person's message from a peer names the node that sent it in its sender block (a block is
// put in front when there is none). Content that is not a list of objects stays as it is.
std::string NormalizeRemoteUserIdentity(std::string_view content_json, std::string_view sender_node_id);
// An AI member's answer from a peer keeps its blocks, but its sender block (put in front when
// there is none) names an AI of the sending node: "node_id" and "owner_node_id" that node,
// "participant_type" "ai", "participant_id" "ai:<node>:<role id>".
std::string PinSenderNode(std::string_view content_json, std::string_view sender_node_id);

// The file blocks of a received message name where their files land on this node
// (ReceivedFilePath), never a path of this node's own; the sender's path is kept as
// "source_path". Content that is not a list stays as it is.
std::string PlaceReceivedFileBlocks(std::string_view content_json, std::string_view message_id);

// True for the errors of a database that was busy.
bool IsSQLiteBusy(const Error* error);

// Where a received file lands in the session's workspace: "uploaded/lan/<message id>/<name>",
// the name reduced to one file name ("file" when nothing is left).
std::string ReceivedFilePath(std::string_view message_id, const FileManifest& manifest);

}  // namespace orv::lan
