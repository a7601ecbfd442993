#pragma once
// The bodies and answers of the local LAN API.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/record.h"

namespace orv::lan {

struct ConfigBody {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(ConfigBody, (), (enabled))
const db::RecordFields<ConfigBody>& Fields(const ConfigBody*);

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
  bool online = true;
  std::string trust_state;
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
  std::string name;
  std::string remark;
  std::string device_name;
  std::string avatar_url;
  std::string trust_state;
  bool online = false;
  std::optional<Time> last_seen_at;
  std::optional<std::string> pair_code;
  bool identity_mismatch = false;
};
BOOST_DESCRIBE_STRUCT(ContactAnswer, (),
                      (id, node_id, display_name, name, remark, device_name, avatar_url, trust_state, online,
                       last_seen_at, pair_code, identity_mismatch))
const db::RecordFields<ContactAnswer>& Fields(const ContactAnswer*);

struct PairBody {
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
  bool success = true;
};
BOOST_DESCRIBE_STRUCT(SuccessAnswer, (), (success))
const db::RecordFields<SuccessAnswer>& Fields(const SuccessAnswer*);

// One notice of the event stream.
struct EventAnswer {
  std::string type;
  std::string node_id;
  std::string conversation_id;
  std::string session_id;
};
BOOST_DESCRIBE_STRUCT(EventAnswer, (), (type, node_id, conversation_id, session_id))
const db::RecordFields<EventAnswer>& Fields(const EventAnswer*);

}  // namespace orv::lan
