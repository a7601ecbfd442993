#pragma once
// The members of a JSON object: kept in the order they were added and, once an object has more
// than a few, found through a hash index beside that order. Building an object of n members
// member by member, or looking each of them up, costs n steps rather than n squared.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json_fwd.h"

namespace orv::json {

// An object of at most this many members is searched in order, with no index.
inline constexpr size_t kIndexedFrom = 8;

// A keyed hash of a member name; its key is drawn at random once per process, so that no client
// can choose names that all land in one place of the index.
uint64_t MemberNameHash(std::string_view name);

namespace members {

template <class Key, class T, class IgnoredLess, class Allocator>
class Members {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using allocator_type = Allocator;
  using Container = std::vector<value_type, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using reverse_iterator = typename Container::reverse_iterator;
  using const_reverse_iterator = typename Container::const_reverse_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  // Read by the value model to learn which key types it may pass as they are (string_view too).
  using key_compare = std::equal_to<>;

  Members() = default;
  explicit Members(const Allocator& alloc) : items_(alloc) {}
  template <class It>
  Members(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(first, last);
  }
  Members(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(init.begin(), init.end());
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }
  reverse_iterator rbegin() noexcept { return items_.rbegin(); }
  reverse_iterator rend() noexcept { return items_.rend(); }
  const_reverse_iterator rbegin() const noexcept { return items_.rbegin(); }
  const_reverse_iterator rend() const noexcept { return items_.rend(); }

  size_type size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  size_type max_size() const noexcept { return items_.max_size(); }
  size_type capacity() const noexcept { return items_.capacity(); }
  allocator_type get_allocator() const { return items_.get_allocator(); }
  void reserve(size_type n) { items_.reserve(n); }
  void clear() noexcept {
    items_.clear();
    slots_.clear();
  }
  void swap(Members& other) noexcept {
    items_.swap(other.items_);
    slots_.swap(other.slots_);
  }

  // Adds the member unless one of that name is there; either way, where it is.
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    if (const size_t at = Position(key); at != kNone) return {begin() + static_cast<difference_type>(at), false};
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    AddToIndex(items_.size() - 1);
    return {std::prev(end()), true};
  }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  // No at(): the value model reports a missing member itself, through find.
  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key)).first->second;
  }

  template <class K>
  iterator find(const K& key) {
    const size_t at = Position(key);
    return at == kNone ? end() : begin() + static_cast<difference_type>(at);
  }
  template <class K>
  const_iterator find(const K& key) const {
    const size_t at = Position(key);
    return at == kNone ? end() : begin() + static_cast<difference_type>(at);
  }
  template <class K>
  size_type count(const K& key) const {
    return Position(key) == kNone ? 0 : 1;
  }
  template <class K>
  bool contains(const K& key) const {
    return Position(key) != kNone;
  }

  template <class K>
    requires(!std::is_convertible_v<K, const_iterator>)
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
  // Erasing moves the members after the range up and indexes them anew: a cost of the object's
  // size, as erasing from any ordered sequence.
  iterator erase(const_iterator first, const_iterator last) {
    const auto offset = first - cbegin();
    const auto removed = last - first;
    if (removed == 0) return begin() + offset;
    // A member's name is const, so the members after the range are rebuilt in place rather
    // than assigned.
    for (auto at = begin() + offset; at + removed != end(); ++at) {
      auto& next = *(at + removed);
      at->~value_type();
      new (&*at) value_type(std::move(next));
    }
    for (difference_type i = 0; i < removed; ++i) items_.pop_back();
    Reindex();
    return begin() + offset;
  }

  friend bool operator==(const Members& a, const Members& b) { return a.items_ == b.items_; }
  friend auto operator<=>(const Members& a, const Members& b) { return a.items_ <=> b.items_; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr uint32_t kEmpty = 0;  // a free slot; a taken one holds the position plus one

  template <class K>
  size_t Position(const K& key) const {
    if (slots_.empty()) {
      for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].first == key) return i;
      return kNone;
    }
    const size_t mask = slots_.size() - 1;
    for (size_t s = MemberNameHash(std::string_view(key)) & mask;; s = (s + 1) & mask) {
      if (slots_[s] == kEmpty) return kNone;
      const size_t at = slots_[s] - 1;
      if (items_[at].first == key) return at;
    }
  }

  // Puts the member at position into the index, making or growing the index when needed.
  void AddToIndex(size_t position) {
    if (items_.size() <= kIndexedFrom) return;
    if (items_.size() * 2 > slots_.size()) return Reindex();
    Place(position);
  }

  void Place(size_t position) {
    const size_t mask = slots_.size() - 1;
    size_t s = MemberNameHash(std::string_view(items_[position].first)) & mask;
    while (slots_[s] != kEmpty) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(position + 1);
  }

  // The index made anew for every member, with room for as many again.
  void Reindex() {
    slots_.clear();
    if (items_.size() <= kIndexedFrom) {
      slots_.shrink_to_fit();
      return;
    }
    size_t n = 16;
    while (n < items_.size() * 4) n *= 2;
    slots_.assign(n, kEmpty);
    for (size_t i = 0; i < items_.size(); ++i) Place(i);
  }

  Container items_;
  // Open addressing, at most half full; empty (nothing allocated) for small objects. A position
  // fits in 32 bits: four billion members would not fit in memory.
  std::vector<uint32_t> slots_;
};

}  // namespace members
}  // namespace orv::json
