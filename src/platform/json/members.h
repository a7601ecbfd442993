#pragma once
// The members of a JSON object: kept in the order they were added and, once an object of more
// than a few is searched by name again and again, found through a hash index beside that order.
// Building an object of n members member by member, or looking each of them up, costs n steps
// rather than n squared; an object that is only walked or written (most parsed ones) never pays
// for an index.
#include <atomic>
#include <bit>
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
// A larger object is searched in order this many times before its index is made: a search in
// order costs about as much per member as making the index, and most large objects are never
// searched more than a handful of times (a body's few known names), so they never need one.
inline constexpr uint32_t kSearchesBeforeIndex = 8;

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
  // A copy starts without an index, made when the copy is searched as any object's.
  Members(const Members& other) : items_(other.items_) {}
  Members(Members&& other) noexcept
      : items_(std::move(other.items_)),
        index_(other.index_.exchange(nullptr, std::memory_order_relaxed)),
        searches_(other.searches_.exchange(0, std::memory_order_relaxed)) {}
  ~Members() { DropIndex(); }
  // A member's name is const, so members are not assigned one by one: the copy takes their place.
  Members& operator=(const Members& other) {
    Members copy(other);
    swap(copy);
    return *this;
  }
  Members& operator=(Members&& other) noexcept {
    Members taken(std::move(other));
    swap(taken);
    return *this;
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
    DropIndex();
    searches_.store(0, std::memory_order_relaxed);
  }
  void swap(Members& other) noexcept {
    items_.swap(other.items_);
    index_.store(other.index_.exchange(index_.load(std::memory_order_relaxed), std::memory_order_relaxed),
                 std::memory_order_relaxed);
    searches_.store(other.searches_.exchange(searches_.load(std::memory_order_relaxed), std::memory_order_relaxed),
                    std::memory_order_relaxed);
  }

  // Adds the member unless one of that name is there; either way, where it is.
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    const Spot spot = Locate(key);
    if (spot.position != kNone) return {begin() + static_cast<difference_type>(spot.position), false};
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    if (Slots* slots = Index()) {
      if (items_.size() * 2 > slots->size()) DropIndex();
      else (*slots)[spot.slot] = static_cast<uint32_t>(items_.size());
    }
    return {std::prev(end()), true};
  }
  // Adds a member that the caller knows to have a name no member has (the parser's, or one
  // taken from another object), without searching for it.
  template <class K, class V>
  void AppendUnique(K&& key, V&& value) {
    items_.emplace_back(std::forward<K>(key), std::forward<V>(value));
    if (Slots* slots = Index()) {
      if (items_.size() * 2 > slots->size()) DropIndex();
      else Place(*slots, items_.size() - 1);
    }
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
  // Erasing moves the members after the range up and drops the index, made again by the next
  // search: a cost of the object's size, as erasing from any ordered sequence.
  iterator erase(const_iterator first, const_iterator last) {
    const auto offset = first - cbegin();
    const auto removed = last - first;
    if (removed == 0) return begin() + offset;
    // A member's name is const, so the members after the range are rebuilt in place rather
    // than assigned. The name is copied before the member it replaces goes: a copy that fails
    // leaves no destroyed member behind.
    for (auto at = begin() + offset; at + removed != end(); ++at) {
      auto& next = *(at + removed);
      Key name(next.first);
      at->~value_type();
      new (&*at) value_type(std::move(name), std::move(next.second));
    }
    for (difference_type i = 0; i < removed; ++i) items_.pop_back();
    DropIndex();
    return begin() + offset;
  }

  friend bool operator==(const Members& a, const Members& b) { return a.items_ == b.items_; }
  friend auto operator<=>(const Members& a, const Members& b) { return a.items_ <=> b.items_; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr uint32_t kEmpty = 0;  // a free slot; a taken one holds the position plus one

  // Where a search for a name ended: the position of the member of that name (kNone when there
  // is none) and, in an indexed object, its slot, or the free slot that a new member of that
  // name takes.
  struct Spot {
    size_t position;
    size_t slot;
  };

  using Slots = std::vector<uint32_t>;

  template <class K>
  Spot Locate(const K& key) const {
    const Slots* slots = IndexForSearch();
    if (!slots) {
      for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].first == key) return {i, 0};
      return {kNone, 0};
    }
    const size_t mask = slots->size() - 1;
    for (size_t s = MemberNameHash(std::string_view(key)) & mask;; s = (s + 1) & mask) {
      const uint32_t taken = (*slots)[s];
      if (taken == kEmpty) return {kNone, s};
      if (items_[taken - 1].first == key) return {taken - 1, s};
    }
  }

  template <class K>
  size_t Position(const K& key) const {
    return Locate(key).position;
  }

  Slots* Index() const { return index_.load(std::memory_order_acquire); }

  // The index for a search by name, made here once a large object has been searched in order
  // often enough. A search is a read, and readers may share an object across threads: each one
  // that finds no index makes its own, the first to publish it wins and the others drop theirs.
  const Slots* IndexForSearch() const {
    if (Slots* slots = Index()) return slots;
    if (items_.size() <= kIndexedFrom) return nullptr;
    if (searches_.fetch_add(1, std::memory_order_relaxed) < kSearchesBeforeIndex) return nullptr;
    auto made = std::make_unique<Slots>(MakeSlots());
    Slots* published = nullptr;
    if (index_.compare_exchange_strong(published, made.get(), std::memory_order_acq_rel)) return made.release();
    return published;
  }

  void Place(Slots& slots, size_t position) const {
    const size_t mask = slots.size() - 1;
    size_t s = MemberNameHash(std::string_view(items_[position].first)) & mask;
    while (slots[s] != kEmpty) s = (s + 1) & mask;
    slots[s] = static_cast<uint32_t>(position + 1);
  }

  // Two slots for each member the object has room for: filling a reserved object, or one that
  // doubles its room as it grows, outgrows the index only when the room grows. An outgrown
  // index is dropped, and made again by the next search.
  Slots MakeSlots() const {
    Slots slots(std::bit_ceil(2 * items_.capacity()), kEmpty);
    for (size_t i = 0; i < items_.size(); ++i) Place(slots, i);
    return slots;
  }

  void DropIndex() noexcept { delete index_.exchange(nullptr, std::memory_order_acq_rel); }

  Container items_;
  // Open addressing, at most half full; none until IndexForSearch makes it, and never for an
  // object of kIndexedFrom members or fewer. A position fits in 32 bits: four billion members
  // would not fit in memory.
  mutable std::atomic<Slots*> index_ = nullptr;
  // How often the object was searched in order while larger than kIndexedFrom.
  mutable std::atomic<uint32_t> searches_ = 0;
};

}  // namespace members
}  // namespace orv::json
