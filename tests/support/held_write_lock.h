#pragma once
// The database's write lock held from another connection, as another process holding it would
// hold it: a write of the server waits out its busy timeout and fails. Servers of such tests
// take kShortBusyWait among their settings, so that the wait is short.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/db/db.h"

namespace orv::test {

// A settings line: the data folder's database, whose writers wait 300 ms for a held lock.
inline constexpr const char* kShortBusyWait = "db = static/sqlite.db?_pragma=busy_timeout(300)\n";

class HeldWriteLock {
 public:
  // Taken before the constructor returns; held until Release, at most `longest`.
  explicit HeldWriteLock(const std::string& db_path, std::chrono::milliseconds longest = std::chrono::seconds(8)) {
    auto opened = db::Database::Open(db_path.substr(0, db_path.find('?')));
    if (!opened) {
      ADD_FAILURE() << "open " << db_path << ": " << opened.error().message;
      return;
    }
    db_ = *opened;
    std::promise<void> held;
    auto taken = held.get_future();
    thread_ = std::thread([this, longest, held = std::move(held)]() mutable {
      bool told = false;
      auto done = db_->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
        held.set_value();
        told = true;
        released_.get_future().wait_for(longest);
        return last_ ? last_(tx) : Ok();
      });
      if (!told) {
        ADD_FAILURE() << "the write lock was not taken: " << (done ? "" : done.error().message);
        held.set_value();
      }
    });
    taken.wait();
  }
  ~HeldWriteLock() { Release(); }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;

  void Release() {
    if (!thread_.joinable()) return;
    released_.set_value();
    thread_.join();
  }
  // Writes through the held transaction, then commits it: what a writer that won the lock
  // first changes while the server's request waits.
  void ReleaseAfter(std::function<Result<>(db::Tx&)> last) {
    last_ = std::move(last);
    Release();
  }

 private:
  db::DB db_;
  std::promise<void> released_;
  std::function<Result<>(db::Tx&)> last_;
  std::thread thread_;
};

}  // namespace orv::test
