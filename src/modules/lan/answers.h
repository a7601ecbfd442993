/*
 * Declares the JSON shapes of the LAN API as plain structs without behaviour: bodies to be read,
 * answers to be sent and the notices of the event stream. Each struct is followed by a
 * BOOST_DESCRIBE_STRUCT list, which makes its members visible to reflection, and by a Fields
 * overload for the record code. A member added to a struct must be added to its list too, or code
 * working by reflection passes over it. Optional members can be absent; the others fall back on
 * the defaults given here.
 */
#pragma once
// The bodies and answers of the local LAN API.
#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include "platform/core/time.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::lan {

// The default is off, so a body whose value is never filled in reads as a request to disable.
struct ConfigBody {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(ConfigBody, (), (enabled))
const db::RecordFields<ConfigBody>& Fields(const ConfigBody*);

// Two separate flags, so the answer can say that the feature is available yet switched off.
struct ConfigAnswer {
  bool available = false;
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(ConfigAnswer, (), (available, enabled))
const db::RecordFields<ConfigAnswer>& Fields(const ConfigAnswer*);

struct StatusAnswer {
  bool available = false;
  bool enabled = false;
  std::string node_id;
  std::string display_name;
  std::string device_name;
  int64_t port = 0;
  int64_t nearby_count = 0;
  int64_t pending_count = 0;
};
BOOST_DESCRIBE_STRUCT(StatusAnswer, (),
                      (available, enabled, node_id, display_name, device_name, port, nearby_count, pending_count))
const db::RecordFields<StatusAnswer>& Fields(const StatusAnswer*);

struct NearbyAnswer {
  std::string node_id;
  std::string display_name;
  std::string device_name;
  std::string avatar_url;
  std::string endpoint;
  // Starts as true, unlike the same member of ContactAnswer, so code that fills in an offline node
  // has to clear it.
  bool online = true;
  std::string trust_state;
  // Not optional here, while a contact may have no such time.
  Time last_seen_at;
  std::string pair_code;
  bool identity_mismatch = false;
};
BOOST_DESCRIBE_STRUCT(NearbyAnswer, (),
                      (node_id, display_name, device_name, avatar_url, endpoint, online, trust_state, last_seen_at,
                       pair_code, identity_mismatch))
const db::RecordFields<NearbyAnswer>& Fields(const NearbyAnswer*);

struct ContactAnswer {
  int64_t id = 0;
  std::string node_id;
  std::string display_name;
  // display_name, name and remark are kept apart, so a client can show one without losing the
  // others.
  std::string name;
  std::string remark;
  std::string device_name;
  std::string avatar_url;
  std::string trust_state;
  bool online = false;
  // nullopt says there is no time to give, which a default Time could not express.
  std::optional<Time> last_seen_at;
  // Can be absent here; NearbyAnswer has a plain string, where an unset code is an empty one.
  std::optional<std::string> pair_code;
  bool identity_mismatch = false;
};
BOOST_DESCRIBE_STRUCT(ContactAnswer, (),
                      (id, node_id, display_name, name, remark, device_name, avatar_url, trust_state, online,
                       last_seen_at, pair_code, identity_mismatch))
const db::RecordFields<ContactAnswer>& Fields(const ContactAnswer*);

struct PairBody {
  // A plain string: a code never filled in looks the same as an empty one.
  std::string pair_code;
};
BOOST_DESCRIBE_STRUCT(PairBody, (), (pair_code))
const db::RecordFields<PairBody>& Fields(const PairBody*);

struct RemarkBody {
  std::string remark;
};
BOOST_DESCRIBE_STRUCT(RemarkBody, (), (remark))
const db::RecordFields<RemarkBody>& Fields(const RemarkBody*);

struct SuccessAnswer {
  // A default-constructed answer already reports success.
  bool success = true;
};
BOOST_DESCRIBE_STRUCT(SuccessAnswer, (), (success))
const db::RecordFields<SuccessAnswer>& Fields(const SuccessAnswer*);

// One notice of the event stream.
struct EventAnswer {
  std::string type;
  // An id that is not set stays an empty string, so readers of a notice test for empty, not for
  // absent.
  std::string node_id;
  std::string conversation_id;
  std::string session_id;
};
BOOST_DESCRIBE_STRUCT(EventAnswer, (), (type, node_id, conversation_id, session_id))
const db::RecordFields<EventAnswer>& Fields(const EventAnswer*);

// The conversation routes: what they read, the linked session and a sent message.
struct PrivateConversationBody {
  std::string node_id;
};
BOOST_DESCRIBE_STRUCT(PrivateConversationBody, (), (node_id))
const db::RecordFields<PrivateConversationBody>& Fields(const PrivateConversationBody*);

struct GroupConversationBody {
  // Optional, so a name left out can be told from one given as empty.
  std::optional<std::string> name, avatar_url;
  // An absent list and an empty list are different values, and code that reads them has to handle
  // both.
  std::optional<std::vector<std::string>> contact_node_ids, role_ids;
};
BOOST_DESCRIBE_STRUCT(GroupConversationBody, (), (name, avatar_url, contact_node_ids, role_ids))
const db::RecordFields<GroupConversationBody>& Fields(const GroupConversationBody*);

struct MembersBody {
  std::optional<std::vector<std::string>> contact_node_ids, role_ids;
};
BOOST_DESCRIBE_STRUCT(MembersBody, (), (contact_node_ids, role_ids))
const db::RecordFields<MembersBody>& Fields(const MembersBody*);

struct SentFile {
  // The one member that is not optional; what else describes the file may be missing.
  std::string path;
  std::optional<std::string> name, type, sha256;
  // A double holds whole numbers exactly up to 2^53, that is 9007199254740992.
  std::optional<double> size;
};
BOOST_DESCRIBE_STRUCT(SentFile, (), (path, name, type, sha256, size))
const db::RecordFields<SentFile>& Fields(const SentFile*);

struct ConversationMessageBody {
  // Both members are optional, so the type alone admits a message with neither text nor files.
  std::optional<std::string> text;
  std::optional<std::vector<SentFile>> files;
};
BOOST_DESCRIBE_STRUCT(ConversationMessageBody, (), (text, files))
const db::RecordFields<ConversationMessageBody>& Fields(const ConversationMessageBody*);

struct LinkedSession {
  // The numeric id and the text session_id are two different keys and must not be mixed up.
  int64_t id = 0;
  std::string session_id;
  int64_t user_id = 0;
  std::string type, runtime, name;
  Json config;
  int64_t message_count = 0, unread_count = 0;
  bool is_pinned = false;
  // Text, as are the other times of this struct, where the nearby and contact answers use Time. It
  // is separate from is_pinned, so whoever fills one must keep the other in step.
  std::optional<std::string> pinned_at;
  std::string last_activity, created_at, updated_at;
  // Json, so the type sets no shape for these values.
  Json chat_with, group_participants, group_avatar_url;
};
BOOST_DESCRIBE_STRUCT(LinkedSession, (),
                      (id, session_id, user_id, type, runtime, name, config, message_count, unread_count, is_pinned,
                       pinned_at, last_activity, created_at, updated_at, chat_with, group_participants,
                       group_avatar_url))
const db::RecordFields<LinkedSession>& Fields(const LinkedSession*);

struct SentMessage {
  int64_t id = 0;
  std::string message_id, session_id, role;
  // Json too, so content is not limited to plain text.
  Json content;
  std::string status, created_at, updated_at;
};
BOOST_DESCRIBE_STRUCT(SentMessage, (), (id, message_id, session_id, role, content, status, created_at, updated_at))
const db::RecordFields<SentMessage>& Fields(const SentMessage*);

}  // namespace orv::lan
