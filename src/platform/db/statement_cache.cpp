/*
 * Keeps idle prepared statements in a recency list with a hash index over the same texts; Take
 * moves a statement out to its caller, Give brings it back and evicts from the tail.
 */
#include "platform/db/statement_cache.h"

#include <sqlite3.h>

namespace orv::db::detail {

StatementCache::~StatementCache() { Clear(); }

sqlite3_stmt* StatementCache::Take(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  auto entry = it->second;
  sqlite3_stmt* st = entry->st;
  index_.erase(it);
  order_.erase(entry);
  return st;
}

void StatementCache::Give(std::string_view sql, sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (index_.contains(sql)) {  // a nested run of the same text kept its own meanwhile
    sqlite3_finalize(st);
    return;
  }
  order_.push_front(Entry{std::string(sql), st});
  index_.emplace(order_.front().sql, order_.begin());
  if (order_.size() > kCapacity) {
    // The index goes first: its key views the text that pop_back frees.
    index_.erase(order_.back().sql);
    sqlite3_finalize(order_.back().st);
    order_.pop_back();
  }
}

void StatementCache::Clear() {
  for (auto& e : order_) sqlite3_finalize(e.st);
  index_.clear();
  order_.clear();
}

}  // namespace orv::db::detail
