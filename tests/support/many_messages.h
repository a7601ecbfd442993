#pragma once
// A session of many messages, written in one statement: what a long delete or dismissal removes.
#include <gtest/gtest.h>

#include <string>

#include "platform/db/db.h"

namespace orv::test {

// Each message's text is 2 × `random_bytes` characters.
inline void AddManyMessages(db::Database& db, const std::string& session_id, int n, int random_bytes = 200) {
  auto written = db.Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
      "INSERT INTO agent_messages (message_id, session_id, role, content_json, created_at, updated_at) "
      "SELECT ? || '-' || i, ?, 'user', '[{\"type\":\"text\",\"text\":\"' || hex(randomblob(?)) || '\"}]', "
      "datetime('now'), datetime('now') FROM k",
      {db::V(n), db::V(session_id), db::V(session_id), db::V(random_bytes)});
  ASSERT_TRUE(written) << written.error().message;
}

}  // namespace orv::test
