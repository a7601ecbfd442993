#pragma once
// One lock per key (a user, a session, an outside identity), made when a caller first asks for
// it and dropped once nobody holds or waits for it, so the map holds only the keys in use.
//
//   KeyedLocks<int64_t> locks;                 // a member of a service, never a static
//   auto hold = locks.Lock(user_id);           // released when `hold` goes
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

namespace orv {

template <class Key>
class KeyedLocks {
  struct Entry {
    std::mutex mu;
    size_t users = 0;  // holders and waiters; under the map's lock
  };
  using Map = std::map<Key, Entry>;  // iterators stay valid while other keys come and go

 public:
  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Releases the key's lock on destruction. Movable, not copyable.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), it_(other.it_) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (owner_) owner_->Release(it_);
    }

   private:
    friend class KeyedLocks;
    Hold(KeyedLocks* owner, typename Map::iterator it) : owner_(owner), it_(it) {}
    KeyedLocks* owner_;
    typename Map::iterator it_;
  };

  // Waits for the key's lock.
  [[nodiscard]] Hold Lock(const Key& key) {
    typename Map::iterator it;
    {
      std::lock_guard lock(mu_);
      it = entries_.try_emplace(key).first;
      ++it->second.users;
    }
    it->second.mu.lock();
    return Hold(this, it);
  }

  // Keys held or awaited now.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  void Release(typename Map::iterator it) {
    it->second.mu.unlock();
    std::lock_guard lock(mu_);
    if (--it->second.users == 0) entries_.erase(it);
  }

  mutable std::mutex mu_;
  Map entries_;
};

}  // namespace orv
