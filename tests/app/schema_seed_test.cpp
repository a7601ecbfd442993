/*
 * Opens SQLite databases through SeededDB and compares the tables, seed rows and repaired rows
 * with exact expected values. A second Open on the same object stands for the next start, so a
 * test changes rows with Exec between two opens and reads the outcome with Rows. Open alone does
 * not add the runtime roles; tests that need them pass the Database it returns to
 * InitRuntimeRoles. The SchemaRepair tests go the other way round: they put an old table and index
 * in place by raw SQL first, and only then let Open migrate them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/auth/password/password.h"
#include "support/seeded_db.h"
#include "modules/agent/bootstrap/bootstrap.h"
#include "modules/agent/model/role.h"
#include "modules/agent/provider/provider.h"
#include "modules/base/bootstrap/bootstrap.h"
#include "common/identity/user.h"

namespace orv {
namespace {

using test::SeededDB;

std::vector<std::string> TableNames(SeededDB& s) {
  std::vector<std::string> out;
  // In LIKE the underscore stands for one character of any kind, so the pattern drops names that
  // start with sqlite plus at least one more character, such as SQLite's own sqlite_sequence. The
  // tables behind the full-text index do not match it and stay in the list.
  for (const auto& r : s.Rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY name")) {
    out.push_back(r.Text("name"));
  }
  return out;
}

// Every row of every table, as text, keyed by table; plus the schema itself.
std::map<std::string, std::vector<std::string>> Snapshot(SeededDB& s) {
  // A key appears at the first push_back, so a table without rows has no entry here. Its existence
  // still shows in the #schema lines, which hold the SQL text of tables, indexes and triggers.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : s.Rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    out["#schema"].push_back(r.Text("type") + " " + r.Text("name") + " " + r.Text("sql"));
  }
  for (const auto& table : TableNames(s)) {
    // The order is fixed by the first column, so that two snapshots compare row by row and do not
    // depend on how SQLite happens to scan the table. The name is quoted because it is pasted into
    // the SQL.
    for (const auto& row : s.Rows("SELECT * FROM \"" + table + "\" ORDER BY 1")) {
      std::string line;
      for (const auto& col : row.Columns()) {
        // The null check comes first to keep a NULL apart from an empty text: column a gives
        // a=NULL; in one case and a=; in the other.
        line += col + "=" + (row.IsNull(col) ? "NULL" : row.Text(col)) + ";";
      }
      out[table].push_back(line);
    }
  }
  return out;
}

TEST(SchemaSeed, FreshDatabaseHoldsExactlyTheSeeds) {
  SeededDB s("Init9pw8");
  auto& db = s.Open();

  auto tables = TableNames(s);
  EXPECT_EQ(tables.size(), 56u);  // with the full-text index's own four
  // The count above notices an extra table but cannot say which one is gone; this list names the
  // missing one in the failure message. A new table needs the count raised, and an entry here if
  // it should be reported by name.
  for (const char* t : {"users", "user_roles", "role_permissions", "scheduled_task_logs", "agent_roles",
                        "agent_session_message_push_configs", "agent_session_last_messages", "agent_session_list_versions", "agent_session_list_changes", "agent_platform_mcp_tokens", "agent_memory_tags", "quota_bills", "lan_node_identities",
                        "lan_file_transfers", "database_openings", "agent_session_removals", "agent_session_message_counts", "agent_session_message_quarters", "agent_user_activity_quarters", "agent_memory_counts", "agent_messages_fts", "agent_messages_fts_fill", "agent_messages_fts_merge"}) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
  }

  auto roles = s.Rows("SELECT * FROM roles");
  // An ASSERT, since the lines below index the first row and must not run on an empty result.
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].Text("code"), "admin");
  EXPECT_EQ(roles[0].Text("name"), "管理员");
  EXPECT_EQ(roles[0].Text("description"), "系统管理员角色");
  EXPECT_EQ(roles[0].Int("is_system"), 1);
  EXPECT_EQ(roles[0].Int("is_active"), 1);

  auto users = s.Rows("SELECT * FROM users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Text("username"), "admin");
  EXPECT_EQ(users[0].Text("real_name"), "领航员");
  EXPECT_EQ(users[0].Int("is_active"), 1);
  EXPECT_EQ(users[0].Int("personal_memory_enabled"), 1);
  EXPECT_TRUE(users[0].IsNull("wecom_userid"));
  const std::string hash = users[0].Text("password_hash");
  // The first seven characters of a bcrypt hash give its variant, 2b, and its cost, 10. The rest
  // depends on a random salt, so the password is checked through CheckPassword and not by
  // comparing hashes.
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(auth::CheckPassword(hash, "Init9pw8"));

  auto links = s.Rows("SELECT * FROM user_roles");
  ASSERT_EQ(links.size(), 1u);
  // The link is compared with the ids read above, so the test does not depend on which numbers
  // SQLite gave out.
  EXPECT_EQ(links[0].Int("user_id"), users[0].Int("id"));
  EXPECT_EQ(links[0].Int("role_id"), roles[0].Int("id"));

  auto agent_roles = s.Rows("SELECT * FROM agent_roles");
  ASSERT_EQ(agent_roles.size(), 1u);
  const auto& a = agent_roles[0];
  EXPECT_EQ(a.Text("role_id"), "default-assistant");
  EXPECT_EQ(a.Text("name"), "小澜");
  EXPECT_EQ(a.Text("description"), "默认 AI 助手");
  EXPECT_EQ(a.Text("prompt"), "你是一个专业、直接、可靠的 AI 助手。");
  EXPECT_EQ(a.Text("color"), "#3b82f6");
  EXPECT_EQ(a.Text("runtime"), "zede");
  EXPECT_EQ(a.Text("enabled_skills_json"), "[]");
  EXPECT_EQ(a.Text("avatar_url"), "");
  EXPECT_EQ(a.Text("voice_id"), "");
  EXPECT_EQ(a.Int("is_system"), 1);
  // One check for three flags of 0 or 1: the sum is 0 just when none of them is set.
  EXPECT_EQ(a.Int("is_preset") + a.Int("is_public") + a.Int("is_shared"), 0);
  EXPECT_EQ(a.Int("is_active"), 1);
  EXPECT_TRUE(a.IsNull("created_by"));

  // index_info gives one row per indexed column, in index order, and no rows for an unknown index.
  // Comparing the whole list therefore checks that the index exists, what it covers and in which
  // order.
  auto idx = s.Rows("PRAGMA index_info('uq_lan_sender_sequence')");
  std::vector<std::string> cols;
  for (const auto& r : idx) cols.push_back(r.Text("name"));
  EXPECT_EQ(cols, (std::vector<std::string>{"owner_user_id", "conversation_id", "sender_node_id", "sender_sequence"}));

  // This has to come after the check that agent_roles holds a single row, because it adds the
  // presets to the same table.
  ASSERT_TRUE(agent::bootstrap::InitRuntimeRoles(db, agent::bootstrap::ProfilePresets()));
  // Sorted by id, the expected list below is the order of insertion, not the alphabet. The index 2
  // used for codex further down relies on that order.
  auto runtime_roles = s.Rows("SELECT * FROM agent_roles WHERE is_preset = 1 ORDER BY id");
  std::vector<std::string> ids;
  for (const auto& r : runtime_roles) ids.push_back(r.Text("role_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"runtime-acp-oh-my-pi", "runtime-acp-pi", "runtime-acp-codex",
                                           "runtime-acp-kimi-code", "runtime-acp-opencode", "runtime-acp-quellor",
                                           "runtime-acp-hermes", "runtime-acp-claude-code",
                                           "runtime-acp-grok-build"}));
  const auto& codex = runtime_roles[2];
  EXPECT_EQ(codex.Text("runtime"), "acp:codex");
  EXPECT_EQ(codex.Text("name"), "Codex");
  EXPECT_EQ(codex.Text("description"), "本机 Codex Agent");
  EXPECT_EQ(codex.Text("avatar_url"), "/agent/codex.webp");
  EXPECT_EQ(codex.Text("prompt"), "你是 Codex。请专业、直接、可靠地完成用户交给你的任务。");
  EXPECT_EQ(codex.Text("color"), "#3b82f6");
  EXPECT_EQ(codex.Text("enabled_skills_json"), "[]");
  EXPECT_EQ(codex.Int("is_system"), 1);
  EXPECT_EQ(codex.Int("is_active"), 1);
  EXPECT_EQ(codex.Int("is_public") + codex.Int("is_shared"), 0);
}

TEST(SchemaSeed, RandomAdminPasswordInAFileWhenTheSettingIsMissing) {
  test::TempDir data;
  // Set before the database is opened and still set when AdminPasswordPath is asked, so both see
  // the same temporary folder and the real one of the user is left alone.
  test::ScopedEnv env("LOCALAPPDATA", data.path().c_str());
  SeededDB s;
  // The extra settings are emptied before Open, because the admin is created during Open and a
  // later change would not reach the password.
  s.Settings().Sys.Extra.clear();
  s.Open();
  auto users = s.Rows("SELECT password_hash FROM users WHERE username = 'admin'");
  ASSERT_EQ(users.size(), 1u);
  const std::string kept = test::ReadFile(base::bootstrap::AdminPasswordPath());
  // The file holds 16 password characters and a newline, 17 in all. The newline is cut off before
  // the check, since it is not part of what was hashed.
  ASSERT_EQ(kept.size(), 17u);
  EXPECT_EQ(kept.back(), '\n');
  EXPECT_TRUE(auth::CheckPassword(users[0].Text("password_hash"), kept.substr(0, 16)));
}

// What a start does to the database: migrations, seeds, the runtime roles and the catalogue's
// providers.
void StartWith(db::Database& db) {
  // A failed ASSERT leaves just the function it stands in, which is why this helper returns void.
  // The failure is recorded, but the calling test carries on after it.
  ASSERT_TRUE(agent::bootstrap::InitRuntimeRoles(db, agent::bootstrap::ProfilePresets()));
  ASSERT_TRUE(agent::provider::SyncCatalogProviders(db));
}

// A start over a database that an earlier start left writes nothing but its record of openings:
// not a row, not a trigger made again, so its write-ahead log holds that one page.
TEST(SchemaSeed, SecondOpenChangesNothing) {
  SeededDB s;
  StartWith(s.Open());
  // Taken after the whole first start, so that the runtime roles and providers are already in the
  // picture and their repeated setup must leave them as they are.
  auto before = Snapshot(s);

  StartWith(s.Open());
  std::error_code ec;
  // A write-ahead log is a 32-byte header followed by frames, each a 24-byte header and one page.
  // A single changed page gives 32 + 24 + 4096 = 4152 bytes; one more frame would add 4120. This
  // counts on a page size of 4096 and on a log that starts anew at the second open.
  constexpr uintmax_t kWalHeader = 32, kFrameHeader = 24, kPage = 4096;
  EXPECT_EQ(std::filesystem::file_size(s.Path() + "-wal", ec), kWalHeader + kFrameHeader + kPage) << ec.message();
  auto after = Snapshot(s);
  EXPECT_EQ(s.Rows("SELECT count FROM database_openings").front().Int("count"), 2);
  // Two ids of 32 characters and one character more make 65.
  EXPECT_EQ(s.Rows("SELECT opening_ids FROM database_openings").front().Text("opening_ids").size(), 2 * 32 + 1u)
      << "an id of each opening";
  // This table is meant to differ between the starts, as the two checks above show, so it is left
  // out of the comparison on both sides.
  before.erase("database_openings");
  after.erase("database_openings");
  // For a table that lost its rows, after[table] yields a new empty list, which cannot equal the
  // non-empty one in before. A table that gained its first rows is missing from before, and the
  // comparison of sizes below catches it.
  for (const auto& [table, rows] : before) EXPECT_EQ(rows, after[table]) << table;
  EXPECT_EQ(before.size(), after.size());
  // The default assistant and the nine runtime presets.
  EXPECT_EQ(s.Rows("SELECT * FROM agent_roles").size(), 10u);
}

TEST(SchemaSeed, LegacyRowsAreRepairedAtTheNextStart) {
  SeededDB s;
  s.Open();
  // An empty text and one of two blanks are different values, so both fit a unique index side by
  // side. The third order carries a real id that the repair has to leave alone.
  s.Exec("INSERT INTO recharge_orders (user_id, plan_id, out_trade_no, wechat_transaction_id, amount_cent, "
         "quota_amount) VALUES (1, 1, 'o1', '', 100, 1), (1, 1, 'o2', '  ', 100, 1), (1, 1, 'o3', 'wx-3', 100, 1)");
  // Each session is a pair of near misses: 300 turns is rewritten but 301 is not, and the old role
  // name is replaced for default-assistant but kept for another role that bears the same name.
  s.Exec("INSERT INTO agent_sessions (session_id, workspace_dir, user_id, name, max_turns, role_id, role_name) "
         "VALUES ('s300', 'w1', 1, 'a', 300, 'default-assistant', '默认助手'), "
         "('s301', 'w2', 1, 'b', 301, 'other', '默认助手')");
  // Name and flags are put into an old state that the next open corrects, while the prompt stands
  // for a user's edit that must survive it.
  s.Exec("UPDATE agent_roles SET name = '默认助手', is_system = 0, is_preset = 1, prompt = 'mine' "
         "WHERE role_id = 'default-assistant'");
  s.Exec("UPDATE users SET real_name = '管理员' WHERE username = 'admin'");

  s.Open();
  auto orders = s.Rows("SELECT out_trade_no, wechat_transaction_id FROM recharge_orders ORDER BY id");
  ASSERT_EQ(orders.size(), 3u);
  // SQLite treats NULLs in a unique index as distinct from one another, which blank texts are not:
  // a second order with an empty text would be refused.
  EXPECT_TRUE(orders[0].IsNull("wechat_transaction_id"));
  EXPECT_TRUE(orders[1].IsNull("wechat_transaction_id"));
  EXPECT_EQ(orders[2].Text("wechat_transaction_id"), "wx-3");
  // Any number of unpaid orders fit the unique index now.
  s.Exec("INSERT INTO recharge_orders (user_id, plan_id, out_trade_no, amount_cent, quota_amount) "
         "VALUES (1, 1, 'o4', 100, 1)");

  auto sessions = s.Rows("SELECT session_id, max_turns, role_name FROM agent_sessions ORDER BY id");
  EXPECT_EQ(sessions[0].Int("max_turns"), 2000);
  EXPECT_EQ(sessions[0].Text("role_name"), "小澜");
  EXPECT_EQ(sessions[1].Int("max_turns"), 301);
  EXPECT_EQ(sessions[1].Text("role_name"), "默认助手");

  auto role = s.Rows("SELECT * FROM agent_roles WHERE role_id = 'default-assistant'");
  ASSERT_EQ(role.size(), 1u);
  EXPECT_EQ(role[0].Text("name"), "小澜");
  EXPECT_EQ(role[0].Int("is_system"), 1);
  EXPECT_EQ(role[0].Int("is_preset"), 0);
  EXPECT_EQ(role[0].Text("prompt"), "mine");

  EXPECT_EQ(s.Rows("SELECT real_name FROM users WHERE username = 'admin'")[0].Text("real_name"), "领航员");
}

TEST(SchemaSeed, RenamedAssistantAndAdminKeepTheirNames) {
  SeededDB s;
  s.Open();
  // The name repair acts on the old default name, as the previous test shows. Any other name, like
  // Mine, counts as the user's choice, yet the preset flag is reset regardless of the name.
  s.Exec("UPDATE agent_roles SET name = 'Mine', is_preset = 1 WHERE role_id = 'default-assistant'");
  s.Exec("UPDATE users SET real_name = 'Boss' WHERE username = 'admin'");
  s.Open();
  auto role = s.Rows("SELECT name, is_preset FROM agent_roles WHERE role_id = 'default-assistant'");
  EXPECT_EQ(role[0].Text("name"), "Mine");
  EXPECT_EQ(role[0].Int("is_preset"), 0);
  EXPECT_EQ(s.Rows("SELECT real_name FROM users WHERE username = 'admin'")[0].Text("real_name"), "Boss");
}

TEST(SchemaSeed, AdminPasswordOnlyOnCreationAndDeletedAdminComesBack) {
  SeededDB s("First123");
  s.Open();
  // The new setting is in force for the second open, but the admin row exists by then, so the
  // stored hash still belongs to First123.
  s.SetAdminPassword("Second45");
  s.Open();
  auto hash = s.Rows("SELECT password_hash FROM users WHERE username = 'admin'")[0].Text("password_hash");
  EXPECT_TRUE(auth::CheckPassword(hash, "First123"));

  // With the row gone, the next open creates the admin again and takes the password set at that
  // time, Second45. The role is deleted as well, so the link has to be made to a new role row.
  s.Exec("DELETE FROM users WHERE username = 'admin'");
  s.Exec("DELETE FROM roles");
  s.Open();
  auto users = s.Rows("SELECT id, password_hash FROM users WHERE username = 'admin'");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(auth::CheckPassword(users[0].Text("password_hash"), "Second45"));
  auto roles = s.Rows("SELECT id FROM roles WHERE code = 'admin'");
  ASSERT_EQ(roles.size(), 1u);
  auto linked = s.Rows("SELECT role_id FROM user_roles WHERE user_id = " + users[0].Text("id"));
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].Int("role_id"), roles[0].Int("id"));
}

TEST(SchemaSeed, RuntimeRolesKeepUserEditsAndCutTheOldSuffix) {
  SeededDB s;
  auto& db = s.Open();
  using agent::bootstrap::RuntimeRolePreset;
  // The last two entries have a name or a runtime made of blanks and are passed over without an
  // error, so four presets give two roles.
  std::vector<RuntimeRolePreset> presets{
      {"acp:demo_x", "Demo", "本机 Demo", "/agent/demo.png"},
      {"acp:other", "Other", "本机 Other", ""},
      {"acp:nameless", "  ", "d", ""},
      {" ", "Blank runtime", "d", ""},
  };
  ASSERT_TRUE(agent::bootstrap::InitRuntimeRoles(db, presets));
  auto created = s.Rows("SELECT role_id FROM agent_roles WHERE is_preset = 1 ORDER BY id");
  ASSERT_EQ(created.size(), 2u);
  // The id comes from the runtime with its colon and underscore turned into hyphens: acp:demo_x
  // becomes runtime-acp-demo-x.
  EXPECT_EQ(created[0].Text("role_id"), "runtime-acp-demo-x");
  EXPECT_EQ(created[1].Text("role_id"), "runtime-acp-other");

  // Sets up both sides of the rule at once. Name and prompt are the user's and stay; runtime and
  // the two flags are put back from the preset, and the old ending is cut from the description.
  s.Exec("UPDATE agent_roles SET name = 'My demo', prompt = 'p', runtime = 'zede', is_system = 0, is_preset = 0, "
         "description = '本机 Demo，系统会在会话开始时自动拉起' WHERE role_id = 'runtime-acp-demo-x'");
  s.Exec("UPDATE agent_roles SET description = '本机 Other, edited' WHERE role_id = 'runtime-acp-other'");
  ASSERT_TRUE(agent::bootstrap::InitRuntimeRoles(db, presets));

  auto demo = s.Rows("SELECT * FROM agent_roles WHERE role_id = 'runtime-acp-demo-x'")[0];
  EXPECT_EQ(demo.Text("name"), "My demo");
  EXPECT_EQ(demo.Text("prompt"), "p");
  EXPECT_EQ(demo.Text("runtime"), "acp:demo_x");
  EXPECT_EQ(demo.Int("is_system"), 1);
  EXPECT_EQ(demo.Int("is_preset"), 1);
  EXPECT_EQ(demo.Text("description"), "本机 Demo");
  EXPECT_EQ(s.Rows("SELECT description FROM agent_roles WHERE role_id = 'runtime-acp-other'")[0].Text("description"),
            "本机 Other, edited");
}

TEST(SchemaRepair, UniqueChannelRoleIndexBecomesPlain) {
  SeededDB s;
  // Folder and raw database come before Open, so that the migration meets a table that already
  // exists instead of creating its own.
  s.MakeFolder();
  s.Raw();
  s.Exec("CREATE TABLE agent_channels (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, "
         "updated_at datetime, user_id integer NOT NULL, name varchar(100) NOT NULL, "
         "channel_type varchar(20) NOT NULL, role_id varchar(64))");
  s.Exec("CREATE UNIQUE INDEX idx_agent_channels_role_id ON agent_channels(role_id)");
  s.Exec("INSERT INTO agent_channels (user_id, name, channel_type, role_id) VALUES (1, 'old', 'qq', 'r1')");

  s.Open();
  auto list = s.Rows("PRAGMA index_list('agent_channels')");
  // Without this flag the test would pass when the index is missing altogether, since the check
  // inside the loop would not run.
  bool found = false;
  for (const auto& r : list) {
    if (r.Text("name") != "idx_agent_channels_role_id") continue;
    found = true;
    EXPECT_EQ(r.Int("unique"), 0);
  }
  EXPECT_TRUE(found);
  auto cols = s.Rows("PRAGMA index_info('idx_agent_channels_role_id')");
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].Text("name"), "role_id");
  // A second channel with role r1 is what the unique index would have refused.
  s.Exec("INSERT INTO agent_channels (user_id, name, channel_type, role_id) VALUES (1, 'new', 'qq', 'r1')");
  // The migration added the columns the old table lacked; the old row stays.
  EXPECT_EQ(s.Rows("SELECT config_json, is_enabled FROM agent_channels").size(), 2u);
}

// The old table without its index; each test that uses it adds its own outdated version of
// uq_lan_sender_sequence.
constexpr const char* kLegacyLanEvents =
    "CREATE TABLE lan_events (id integer PRIMARY KEY AUTOINCREMENT, event_id varchar(64) NOT NULL, "
    "owner_user_id integer NOT NULL, conversation_id varchar(64) NOT NULL, sender_node_id varchar(64) NOT NULL, "
    "sender_sequence integer NOT NULL, logical_time integer NOT NULL, kind varchar(32) NOT NULL, "
    "payload_json text NOT NULL, created_at datetime)";

TEST(SchemaRepair, LegacyLanSenderIndexIsRebuilt) {
  SeededDB s;
  s.MakeFolder();
  s.Raw();
  s.Exec(kLegacyLanEvents);
  s.Exec("CREATE UNIQUE INDEX uq_lan_sender_sequence ON lan_events(conversation_id, sender_sequence)");
  // Same conversation and sequence from two owners: fine under the new index.
  s.Exec("INSERT INTO lan_events (event_id, owner_user_id, conversation_id, sender_node_id, sender_sequence, "
         "logical_time, kind, payload_json) VALUES ('e1', 1, 'c', 'n', 1, 1, 'k', '{}')");

  s.Open();
  std::vector<std::string> cols;
  for (const auto& r : s.Rows("PRAGMA index_info('uq_lan_sender_sequence')")) cols.push_back(r.Text("name"));
  EXPECT_EQ(cols, (std::vector<std::string>{"owner_user_id", "conversation_id", "sender_node_id", "sender_sequence"}));
  // Under the old index this row would collide with e1, as both hold conversation c and sequence
  // 1. The new one also looks at the owner, 1 against 2, and lets it in.
  s.Exec("INSERT INTO lan_events (event_id, owner_user_id, conversation_id, sender_node_id, sender_sequence, "
         "logical_time, kind, payload_json) VALUES ('e2', 2, 'c', 'n', 1, 1, 'k', '{}')");
}

TEST(SchemaRepair, CollidingLanEventsStopTheStart) {
  SeededDB s;
  s.MakeFolder();
  s.Raw();
  s.Exec(kLegacyLanEvents);
  // This old index starts with event_id, so e1 and e2 can both be stored. Under the new columns
  // the two share the key 1, c, n, 7, and building the index must fail.
  s.Exec("CREATE UNIQUE INDEX uq_lan_sender_sequence ON lan_events(event_id, sender_sequence)");
  s.Exec("INSERT INTO lan_events (event_id, owner_user_id, conversation_id, sender_node_id, sender_sequence, "
         "logical_time, kind, payload_json) VALUES ('e1', 1, 'c', 'n', 7, 1, 'k', '{}'), "
         "('e2', 1, 'c', 'n', 7, 2, 'k', '{}')");
  s.Close();

  // TryOpen hands the error back as a value, which lets the test look at the message of an open
  // that is expected to fail.
  auto opened = s.TryOpen();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find(": migrate lan database: UNIQUE constraint failed"), std::string::npos)
      << opened.error().message;
}

}  // namespace
}  // namespace orv
