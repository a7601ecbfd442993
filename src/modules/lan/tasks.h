#pragma once
// Runs a function when a scope ends.
#include <functional>

namespace orv::lan {

// Runs fn when the scope ends, on every way out.
class AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace orv::lan
