#pragma once
// Two entries exchanged again and again on a thread of their own, for as long as the object
// lives: a folder and a symbolic link take turns at one name, so that a check made on the
// folder and a use that follows it may see different things. What a reader of that name gets
// must never be what the link leads to.
//
//   SwapLoop swapping(ws + "/notes", ws + "/notes.link");   // notes.link -> a folder outside
//   ... requests that name notes/report.txt ...
//   swapping.Stop();                                         // both back as they were
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>

namespace orv::test {

class SwapLoop {
 public:
  SwapLoop(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)), thread_([this] { Run(); }) {}
  ~SwapLoop() { Stop(); }
  SwapLoop(const SwapLoop&) = delete;
  SwapLoop& operator=(const SwapLoop&) = delete;

  // Ends the loop and leaves each entry at its own name again.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    if (swaps_ % 2 == 1 && Swap()) ++swaps_;
  }
  long swaps() const { return swaps_; }

 private:
  bool Swap() { return ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0; }
  void Run() {
    while (!stop_)
      if (Swap()) ++swaps_;
  }

  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace orv::test
