#pragma once
// Two entries of a folder exchanged back and forth on a thread of their own until the object
// ends: with a folder at one name and a link to elsewhere at the other, a path through either
// name meets now the folder and now the link, as between a server's check and its use.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>

namespace orv::test {

class LinkSwap {
 public:
  LinkSwap(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)), thread_([this] { Run(); }) {}
  ~LinkSwap() {
    stop_ = true;
    thread_.join();
  }
  LinkSwap(const LinkSwap&) = delete;
  LinkSwap& operator=(const LinkSwap&) = delete;

  // How many exchanges were made (0 means the file system refused them).
  long swaps() const { return swaps_; }

 private:
  void Run() {
    while (!stop_) {
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) return;
      ++swaps_;
    }
  }

  std::string a_;
  std::string b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace orv::test
