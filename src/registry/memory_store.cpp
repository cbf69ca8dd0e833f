#include "registry/memory_store.h"

#include <new>
#include <stdexcept>

namespace registry {

MemoryStore::MemoryStore(std::uint64_t seed, std::size_t maxBytes, std::function<void()> onFull)
    : table_(seed), maxBytes_(maxBytes), onFull_(std::move(onFull)) {}

bool MemoryStore::reserve(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (maxBytes_ != 0 && (bytes > maxBytes_ || used > maxBytes_ - bytes)) {
      if (!fullReported_.exchange(true) && onFull_) onFull_();
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

Status MemoryStore::put(std::string_view token, std::string_view username,
                        std::string_view gamename) {
  const std::size_t bytes = token.size() + username.size() + gamename.size() + kBytesPerGame;
  if (!reserve(bytes)) return Status::kUnavailable;
  try {
    table_.add(token, username, gamename);
  } catch (const std::bad_alloc&) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return Status::kUnavailable;
  } catch (const std::length_error&) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return Status::kUnavailable;
  }
  return Status::kOk;
}

Lookup MemoryStore::get(std::string_view token) const {
  Lookup lookup;
  // Views of the table's own copies, which outlive any reply.
  if (table_.find(token, lookup.game.username, lookup.game.gamename, lookup.game.token)) {
    lookup.status = Status::kOk;
  }
  return lookup;
}

boost::asio::awaitable<Status> MemoryStore::add(std::string_view token, std::string_view username,
                                                std::string_view gamename, std::string_view) {
  co_return put(token, username, gamename);
}

boost::asio::awaitable<Lookup> MemoryStore::find(std::string_view token) {
  co_return get(token);
}

}  // namespace registry
