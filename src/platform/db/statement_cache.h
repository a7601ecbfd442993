#pragma once
// The prepared statements of one connection, kept by their SQL text so that a statement a
// request runs again and again is compiled once. A statement is taken out while it runs (a
// nested run of the same text prepares its own) and comes back reset, its bindings cleared.
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace orv::db::detail {

class StatementCache {
 public:
  static constexpr size_t kCapacity = 64;

  StatementCache() = default;
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement for sql, removed from the cache; null when none is kept.
  sqlite3_stmt* Take(std::string_view sql);
  // Resets st and keeps it for sql; the least recently used one goes beyond kCapacity.
  void Give(std::string_view sql, sqlite3_stmt* st);
  // Finalizes every kept statement (before the connection closes).
  void Clear();
  size_t Size() const { return index_.size(); }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* st;
  };
  std::list<Entry> order_;  // most recently given first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view order_'s texts
};

}  // namespace orv::db::detail
