#pragma once
// Another thread holds a database's writer in a transaction from construction until Release():
// what a write meets while a long write of someone else's is under way.
#include <future>
#include <latch>

#include "platform/db/db.h"

namespace orv::test {

class WriterHeld {
 public:
  explicit WriterHeld(db::Database& db) {
    holder_ = std::async(std::launch::async, [this, &db] {
      return db.ImmediateTransaction([&](db::Tx&) -> Result<> {
        inside_.count_down();
        finish_.get_future().wait();
        return {};
      });
    });
    inside_.wait();
  }
  WriterHeld(const WriterHeld&) = delete;
  WriterHeld& operator=(const WriterHeld&) = delete;
  ~WriterHeld() {
    if (holder_.valid()) (void)Release();
  }

  // Lets the transaction commit; answers how it ended.
  Result<> Release() {
    finish_.set_value();
    return holder_.get();
  }

 private:
  std::latch inside_{1};
  std::promise<void> finish_;
  std::future<Result<>> holder_;
};

}  // namespace orv::test
