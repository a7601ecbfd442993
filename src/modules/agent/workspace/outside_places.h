#pragma once
// The folders a module keeps for the server outside the data folder (the LAN module's registry
// of this account's nodes on this machine): sealed for every user as the data folder is, by the
// fence that PrivatePlaces builds. A module names its folder when it is mounted.
//
//   ctx.Service<OutsidePlaces>().Keep(registry_dir);
#include <mutex>
#include <string>
#include <vector>

namespace orv::agent::workspace {

class OutsidePlaces {
 public:
  void Keep(std::string path) {
    std::lock_guard lock(mu_);
    paths_.push_back(std::move(path));
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

}  // namespace orv::agent::workspace
