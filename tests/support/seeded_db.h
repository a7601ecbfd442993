#pragma once
// A database file in a temporary folder, opened the way the server opens it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/schema.h"
#include "common/database/database.h"
#include "config/settings.h"
#include "platform/db/db.h"
#include "support/test_support.h"

namespace orv::test {

class SeededDB {
 public:
  explicit SeededDB(std::string admin_password = "Start123") { SetAdminPassword(std::move(admin_password)); }

  void SetAdminPassword(std::string pw) { settings_.Sys.Extra["admin_initial_password"] = std::move(pw); }
  config::Settings& Settings() { return settings_; }
  std::string Path() const { return dir_.Join("static/sqlite.db"); }

  // Opens (migrates and seeds); the previous handle is closed first.
  Result<db::DB> TryOpen() {
    Close();
    settings_.Sys.DB = Path();
    return database::Open(settings_, app::SchemaSteps(settings_));
  }
  db::Database& Open() {
    auto h = TryOpen();
    if (!h) ADD_FAILURE() << "open: " << h.error().message;
    handle_ = h.value_or(nullptr);
    return *handle_;
  }
  // A plain connection without migration, for preparing legacy schemas.
  db::Database& Raw() {
    Close();
    auto h = db::Database::Open(Path());
    if (!h) ADD_FAILURE() << "raw open: " << h.error().message;
    handle_ = h.value_or(nullptr);
    return *handle_;
  }
  void Close() {
    if (handle_) handle_->Close();
    handle_.reset();
  }
  db::Database& Handle() { return *handle_; }

  void Exec(const std::string& sql) {
    auto r = handle_->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  std::vector<db::Row> Rows(const std::string& sql) {
    auto r = handle_->Query(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message;
    return r.value_or(std::vector<db::Row>{});
  }
  int64_t Count(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() ? -1 : rows.front().Values().empty() ? -1 : rows.front().Int(rows.front().Columns().front());
  }

  void MakeFolder() { dir_.Write("static/.keep", ""); }

 private:
  TempDir dir_;
  config::Settings settings_;
  db::DB handle_;
};

// A test with its own database file, opened (migrated and seeded) before each test and closed
// after it.
class SeededDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = db_file_.TryOpen();
    ASSERT_TRUE(h) << h.error().message;
    db_ = *h;
  }
  void TearDown() override {
    if (db_) db_->Close();
  }

  SeededDB db_file_;
  db::DB db_;
};

}  // namespace orv::test
