#pragma once
// Pictures of people and AI members: what this node serves to peers, and the plain helpers of
// the avatar cache.
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace orv::lan {

class Manager;

// Serves an avatar address of this node ("/static/..." or a full URL with such a path), only
// from "uploads" and "lan/avatars" below the static folder, links resolved, images only, with
// "nosniff". Anything else answers 404 "404 page not found".
void ServeProfileImage(http::ResponseWriter& w, const http::Request& r, const std::string& static_dir,
                       std::string_view address);

// The avatar of a local AI member for a peer whose person sits in a conversation with it.
void ServeProfileAsset(Manager& m, http::ResponseWriter& w, const http::Request& r, std::string_view caller);

// The extension of a cached picture: ".jpg" for the JPEG types, else the media table's, else
// the remote address's when it is letters and digits of at most 8 bytes, else ".img".
std::string AvatarExtension(std::string_view content_type, std::string_view remote_address);
// Letters, digits, "-" and "_"; "contact" when nothing is left.
std::string SafeProfilePart(std::string_view text);

// Whether an address of the LAN avatar cache names a file there that is not empty; any other
// address counts as present only when it is empty (nothing missing).
bool CachedLANAvatarExists(const std::string& static_dir, std::string_view address);
// The same, but an empty address is no cached picture.
bool HasCachedLANAvatar(const std::string& static_dir, std::string_view address);
// The member's home node first, then the node that reported it; blanks and repeats left out.
std::vector<std::string> AvatarSourceNodeIDs(std::string_view member_node, std::string_view source_node);

inline constexpr size_t kMaxAvatarBytes = 10 * 1024 * 1024;

}  // namespace orv::lan
