// The hub of one event loop's connections: their list, the request storage
// pool and the end of the loop's turn.
#include "http/connection_hub.h"

#include <boost/asio/post.hpp>

#include "http/completion.h"
#include "http/connection.h"
#include "http/limits.h"
#include "http/request_storage.h"

namespace http {

namespace asio = boost::asio;

ConnectionHub::ConnectionHub(const OverloadReply& overload, ByteBudget* budget, Observer* observer,
                             const RefusalHeaders* refusalHeaders)
    : overload_(overload),
      budget_(budget),
      observer_(observer),
      refusalHeaders_(refusalHeaders != nullptr && *refusalHeaders ? refusalHeaders : nullptr) {}

ConnectionHub::~ConnectionHub() = default;

void ConnectionHub::add(ConnectionLink* c) {
  c->next = head_;
  c->prev = nullptr;
  if (head_ != nullptr) head_->prev = c;
  head_ = c;
  size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void ConnectionHub::remove(ConnectionLink* c) {
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (head_ == c) head_ = c->next;
  size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

void ConnectionHub::closeExpired(std::int64_t now) {
  for (ConnectionLink* c = head_; c != nullptr; c = c->next) c->closeIfExpired(now);
}

void ConnectionHub::drain() {
  draining_ = true;
  for (ConnectionLink* c = head_; c != nullptr; c = c->next) c->closeIfIdle();
}

void ConnectionHub::closeAll() {
  for (ConnectionLink* c = head_; c != nullptr; c = c->next) c->close();
}

std::unique_ptr<RequestStorage> ConnectionHub::acquireStorage() {
  if (spare_.empty()) {
    auto storage = std::make_unique<RequestStorage>();
    if (budget_ != nullptr && !storage->account.open(*budget_, kRequestStorageAllowanceBytes)) {
      return nullptr;
    }
    return storage;
  }
  std::unique_ptr<RequestStorage> storage = std::move(spare_.back());
  spare_.pop_back();
  return storage;
}

void ConnectionHub::releaseStorage(std::unique_ptr<RequestStorage> storage) {
  if (spare_.size() >= kSpareRequestStorages) return;
  // Emptied now, not when next used: a spare must not keep a large request's
  // bytes while it waits.
  storage->reset();
  // Buffers that each stayed small may still hold too much together.
  if (storage->heldBytes() > kMaxSpareRequestStorageBytes) storage->reset(0);
  if (storage->heldBytes() <= kMaxSpareRequestStorageBytes) spare_.push_back(std::move(storage));
}

std::size_t ConnectionHub::spareBytes() const {
  std::size_t total = 0;
  for (const auto& storage : spare_) total += storage->heldBytes();
  return total;
}

void ConnectionHub::endTurnAfter(int passes) {
  // A post is queued behind what the loop has to do now, its next look at
  // its sockets included, and runs before what that look found; posting
  // again from there waits for that too, and for the look after it.
  asio::post(turnEnd_->get_executor(), [this, passes] {
    if (passes > 1) {
      endTurnAfter(passes - 1);
      return;
    }
    turnEndPosted_ = false;
    turnEnd_->cancel();
  });
}

asio::awaitable<void> ConnectionHub::afterThisTurn() {
  if (!turnEndPosted_) {
    turnEndPosted_ = true;
    endTurnAfter(kDeferredReadPasses);
  }
  co_await turnEnd_->async_wait(kErrorTupleDeferred);
}

}  // namespace http
