#include "modules/lan/profile.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "modules/lan/manager.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/http/static_files.h"

namespace orv::lan {

namespace {

// The only folders below the static folder whose pictures go to peers.
constexpr std::string_view kServedFolders[] = {"uploads/", "lan/avatars/"};

bool InServedFolder(std::string_view rel) {
  for (auto folder : kServedFolders)
    if (str::StartsWith(rel, folder)) return true;
  return false;
}

// The path of an address: a bare path, or what follows the host of a full URL; no query.
std::string AddressPath(std::string_view address) {
  std::string_view rest = address;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  return std::string(rest);
}

bool IsServedImage(std::string_view rel) {
  std::string type = http::TypeByExtension(rel);
  // SVG can carry scripts: not a picture a peer gets.
  return str::StartsWith(type, "image/") && !str::StartsWith(type, "image/svg");
}

}  // namespace

void ServeProfileImage(http::ResponseWriter& w, const http::Request& r, const std::string& static_dir,
                       std::string_view address) {
  auto decoded = http::PathUnescape(AddressPath(address));
  if (!decoded || !str::StartsWith(*decoded, "/static/")) return http::NotFound(w);
  std::string rel = http::CleanPath(decoded->substr(std::string_view("/static").size())).substr(1);
  if (!InServedFolder(rel) || !IsServedImage(rel)) return http::NotFound(w);
  http::StaticOptions options;
  options.set_headers = [](http::ResponseWriter& out, const std::string&, std::string_view) {
    out.Header().Set("X-Content-Type-Options", "nosniff");
  };
  options.refuse = [](std::string_view real_rel) { return !InServedFolder(real_rel) || !IsServedImage(real_rel); };
  http::ServeFile(w, r, static_dir, rel, options);
}

void ServeProfileAsset(Manager& m, http::ResponseWriter& w, const http::Request& r, std::string_view caller) {
  const int64_t owner = m.Owner();
  const std::string participant = str::Trim(r.Query("participant_id"));
  if (owner == 0 || caller.empty() || participant.empty()) return http::NotFound(w);
  auto rows = m.Context().db->Query(
      "SELECT a.avatar_url FROM lan_conversation_members a JOIN lan_conversation_members h "
      "ON h.owner_user_id = a.owner_user_id AND h.conversation_id = a.conversation_id "
      "WHERE a.owner_user_id = ? AND a.participant_id = ? AND a.participant_type = 'ai' AND a.is_active = 1 "
      "AND h.node_id = ? AND h.participant_type = 'human' AND h.is_active = 1 LIMIT 1",
      {db::V(owner), db::V(participant), db::V(std::string(caller))});
  if (!rows || rows->empty()) return http::NotFound(w);
  ServeProfileImage(w, r, m.Options().static_dir, (*rows)[0].Text("avatar_url"));
}

std::string AvatarExtension(std::string_view content_type, std::string_view remote_address) {
  const std::string type = str::ToLower(str::Trim(content_type));
  if (type == "image/jpeg" || type == "image/jfif" || type == "image/pjpeg") return ".jpg";
  if (auto known = http::ExtensionsByType(type); !known.empty()) return known.front();
  std::string path = AddressPath(remote_address);
  auto dot = path.rfind('.');
  if (dot != std::string::npos && path.find_first_of("/\\", dot) == std::string::npos) {
    std::string ext = path.substr(dot);
    const bool plain = ext.size() > 1 && ext.size() <= 8 &&
                       std::all_of(ext.begin() + 1, ext.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    if (plain) return ext;
  }
  return ".img";
}

std::string SafeProfilePart(std::string_view text) {
  std::string out;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out += c;
  return out.empty() ? "contact" : out;
}

}  // namespace orv::lan
