#pragma once
// Process-wide services: the stores and generators that outlive a request (e-mail codes, the
// remote-authorisation map, the secret-key cache, sign-in hooks, upload stamps, ...). One
// instance of each type per Services object, made on first use. The application server owns
// one; a test makes its own, so two servers in one process share nothing.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace orv::contract {

class Services {
 public:
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The instance of T, default-constructed on the first call.
  template <class T>
  T& Get() {
    std::lock_guard lock(mu_);
    auto& slot = items_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // Puts a T made from args in place of any earlier one (a store on a test's clock). Only
  // before requests use T: references handed out earlier would dangle.
  template <class T, class... Args>
  T& Emplace(Args&&... args) {
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *made;
    std::lock_guard lock(mu_);
    items_[std::type_index(typeid(T))] = std::move(made);
    return ref;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace orv::contract
