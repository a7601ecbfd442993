// Two writers of one record, made to meet: the server's update is sent while another connection
// holds the write lock, and that connection deletes the record or changes another member before
// it lets go. An update never brings a deleted record back, and never writes back a copy read
// before another writer's change.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/backoffice_fixture.h"
#include "support/held_write_lock.h"

namespace orv::test {
namespace {

// One kind of record: how it is made, the update a client sends, and where the row lies.
struct Kind {
  const char* name;
  const char* create_path;
  Json create_body;
  const char* id_key;       // the create answer's member that the update path ends with
  const char* update_method;
  const char* update_path;  // followed by the id
  Json update_body;
  const char* table;
  const char* changed_column;  // what the update body changes
  const char* changed_value;
  const char* other_column;    // what the other writer changes meanwhile
  int gone_status;             // the update's answer when the record went meanwhile
  const char* soft_delete;     // the delete when the table keeps its rows, else nothing
};

std::vector<Kind> Kinds() {
  return {
      {"memory", "/api/agent/memories", {{"content", "first"}}, "id", "PATCH", "/api/agent/memories/",
       {{"content", "changed"}}, "agent_memory_entries", "content", "changed", "status", 400, nullptr},
      {"agent role", "/api/agent/roles", {{"name", "first"}, {"prompt", "p"}}, "role_id", "PUT", "/api/agent/roles/",
       {{"name", "changed"}}, "agent_roles", "name", "changed", "prompt", 404, nullptr},
      {"word template", "/api/agent/md2word/templates", {{"name", "first"}, {"css", "p{}"}}, "id", "PUT",
       "/api/agent/md2word/templates/", {{"name", "changed"}}, "agent_word_templates", "name", "changed", "css", 400,
       "UPDATE agent_word_templates SET is_deleted = 1 WHERE id = ?"},
      {"dictionary type", "/api/dictionary/types", {{"code", "c1"}, {"name", "first"}}, "id", "PUT",
       "/api/dictionary/types/", {{"name", "changed"}}, "dictionary_types", "name", "changed", "description", 404,
       nullptr},
      {"MCP server", "/api/agent/mcp-servers", {{"name", "first"}, {"command", "true"}}, "id", "PUT",
       "/api/agent/mcp-servers/", {{"name", "changed"}}, "agent_mcp_servers", "name", "changed", "description", 404,
       nullptr},
  };
}

class ConcurrentWritesTest : public BackofficeTest {
 protected:
  std::string Make(const Kind& k) {
    auto r = Call("POST", k.create_path, admin_, k.create_body);
    EXPECT_TRUE(r.status == 200 || r.status == 201) << k.name << ": " << r.body;
    const Json id = Parse(r)[k.id_key];
    EXPECT_TRUE(id.is_string() || id.is_number_integer()) << k.name << ": " << r.body;
    return id.is_string() ? id.get<std::string>() : id.is_number_integer() ? std::to_string(id.get<int64_t>()) : "";
  }
  // The row's integer id, found by the route's id (a role's path id is its role_id).
  int64_t RowId(const Kind& k, const std::string& id) {
    std::string where = std::string(k.id_key) == "role_id" ? "role_id = ?" : "id = ?";
    auto rows = DB().Query(std::string("SELECT id FROM ") + k.table + " WHERE " + where, {db::V(id)});
    return rows && !rows->empty() ? rows->front().Int("id") : 0;
  }
  std::optional<db::Row> Row(const Kind& k, int64_t row_id) {
    auto rows = DB().Query(std::string("SELECT * FROM ") + k.table + " WHERE id = ?", {db::V(row_id)});
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  // Sends the update while the lock is held, lets the holder write, and answers the update.
  HttpResponse UpdateAround(const Kind& k, const std::string& id, const std::function<Result<>(db::Tx&)>& meanwhile) {
    HeldWriteLock lock(server_.server().Settings().Sys.DB);
    auto sent = std::async(std::launch::async, [&] {
      return Call(k.update_method, std::string(k.update_path) + id, admin_, k.update_body);
    });
    // The request reads what it reads and comes to the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock.ReleaseAfter(meanwhile);
    return sent.get();
  }
};

TEST_F(ConcurrentWritesTest, AnUpdateNeverBringsBackARecordDeletedMeanwhile) {
  for (const Kind& k : Kinds()) {
    const std::string id = Make(k);
    const int64_t row_id = RowId(k, id);
    ASSERT_NE(row_id, 0) << k.name;
    auto r = UpdateAround(k, id, [&](db::Tx& tx) -> Result<> {
      std::string sql = k.soft_delete ? k.soft_delete : std::string("DELETE FROM ") + k.table + " WHERE id = ?";
      auto n = tx.Exec(sql, {db::V(row_id)});
      if (!n) return std::unexpected(n.error());
      return orv::Ok();
    });
    EXPECT_EQ(r.status, k.gone_status) << k.name << ": " << r.body;
    auto row = Row(k, row_id);
    if (k.soft_delete) {
      ASSERT_TRUE(row) << k.name;
      EXPECT_EQ(row->Int("is_deleted"), 1) << k.name;
      EXPECT_NE(row->Text(k.changed_column), k.changed_value) << k.name;
    } else {
      EXPECT_FALSE(row) << k.name << ": the deleted record is back";
    }
  }
}

TEST_F(ConcurrentWritesTest, AnUpdateKeepsAMemberChangedMeanwhile) {
  for (const Kind& k : Kinds()) {
    const std::string id = Make(k);
    const int64_t row_id = RowId(k, id);
    ASSERT_NE(row_id, 0) << k.name;
    auto r = UpdateAround(k, id, [&](db::Tx& tx) -> Result<> {
      auto n = tx.Exec(std::string("UPDATE ") + k.table + " SET " + k.other_column + " = 'other writer' WHERE id = ?",
                       {db::V(row_id)});
      if (!n) return std::unexpected(n.error());
      return orv::Ok();
    });
    EXPECT_EQ(r.status, 200) << k.name << ": " << r.body;
    auto row = Row(k, row_id);
    ASSERT_TRUE(row) << k.name;
    EXPECT_EQ(row->Text(k.changed_column), k.changed_value) << k.name;
    EXPECT_EQ(row->Text(k.other_column), "other writer") << k.name << ": the other writer's change is lost";
  }
}

}  // namespace
}  // namespace orv::test
