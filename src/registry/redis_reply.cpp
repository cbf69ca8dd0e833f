#include "registry/redis_reply.h"

#include <hiredis/hiredis.h>

#include <new>

namespace registry {

/// Where hiredis's callbacks put the reply being built: the outermost value
/// lives here, nested ones in their parent's elements.
struct ReplyReader::State {
  Reply top;
};

namespace {

ReplyReader::State& stateOf(const redisReadTask* task) {
  return *static_cast<ReplyReader::State*>(task->privdata);
}

/// The value the task builds: the outermost reply or an element of its parent.
Reply* slotFor(const redisReadTask* task) {
  if (task->parent == nullptr) {
    Reply& top = stateOf(task).top;
    top = Reply();
    return &top;
  }
  auto* parent = static_cast<Reply*>(task->parent->obj);
  if (task->idx < 0 || static_cast<std::size_t>(task->idx) >= parent->elements.size()) {
    return nullptr;
  }
  return &parent->elements[static_cast<std::size_t>(task->idx)];
}

// The callbacks run inside hiredis's C code: nothing may throw out of them. A
// null result makes the reader fail with an out-of-memory error.

void* createString(const redisReadTask* task, char* data, size_t size) noexcept {
  try {
    Reply* reply = slotFor(task);
    if (reply == nullptr) return nullptr;
    if (task->type == REDIS_REPLY_STRING) {
      reply->type = Reply::Type::kString;
      auto bytes = std::make_shared_for_overwrite<char[]>(size == 0 ? 1 : size);
      std::copy(data, data + size, bytes.get());
      reply->bytes = std::move(bytes);
      reply->size = size;
    } else {
      reply->type = task->type == REDIS_REPLY_ERROR ? Reply::Type::kError : Reply::Type::kStatus;
      reply->status.assign(data, size);
    }
    return reply;
  } catch (...) {
    return nullptr;
  }
}

void* createArray(const redisReadTask* task, int elements) noexcept {
  if (elements < 0 || elements > ReplyReader::kMaxArrayElements) return nullptr;
  try {
    Reply* reply = slotFor(task);
    if (reply == nullptr) return nullptr;
    reply->type = Reply::Type::kArray;
    reply->elements.resize(static_cast<std::size_t>(elements));
    return reply;
  } catch (...) {
    return nullptr;
  }
}

void* createInteger(const redisReadTask* task, long long value) noexcept {
  try {
    Reply* reply = slotFor(task);
    if (reply == nullptr) return nullptr;
    reply->type = Reply::Type::kInteger;
    reply->integer = value;
    return reply;
  } catch (...) {
    return nullptr;
  }
}

void* createNil(const redisReadTask* task) noexcept {
  try {
    Reply* reply = slotFor(task);
    if (reply == nullptr) return nullptr;
    reply->type = Reply::Type::kNil;
    return reply;
  } catch (...) {
    return nullptr;
  }
}

/// hiredis frees only the outermost value, which lives in the state.
void freeObject(void* object) noexcept {
  *static_cast<Reply*>(object) = Reply();
}

redisReplyObjectFunctions kFunctions = {createString, createArray, createInteger, createNil,
                                        freeObject};

}  // namespace

ReplyReader::ReplyReader() : state_(std::make_unique<State>()) {
  reset();
}

ReplyReader::~ReplyReader() {
  if (reader_ != nullptr) redisReaderFree(reader_);
}

void ReplyReader::reset() noexcept {
  if (reader_ != nullptr) redisReaderFree(reader_);
  // Out of memory, there is no reader: it refuses every byte until a later
  // reset makes one.
  reader_ = redisReaderCreateWithFunctions(&kFunctions);
  if (reader_ != nullptr) reader_->privdata = state_.get();
  state_->top = Reply();
  refused_.clear();
}

bool ReplyReader::feed(const char* data, std::size_t size) {
  if (reader_ == nullptr || !refused_.empty() || reader_->err != 0) return false;
  if (reader_->len - reader_->pos + size > kMaxPendingBytes) {
    refused_ = "reply larger than " + std::to_string(kMaxPendingBytes) + " bytes";
    return false;
  }
  return redisReaderFeed(reader_, data, size) == REDIS_OK;
}

ReplyReader::Result ReplyReader::next(Reply& reply) {
  if (reader_ == nullptr || !refused_.empty()) return Result::kError;
  void* object = nullptr;
  if (redisReaderGetReply(reader_, &object) != REDIS_OK) return Result::kError;
  if (object == nullptr) return Result::kNeedMore;
  reply = std::move(*static_cast<Reply*>(object));
  state_->top = Reply();
  return Result::kReply;
}

std::string ReplyReader::error() const {
  if (reader_ == nullptr) return "out of memory";
  if (!refused_.empty()) return refused_;
  if (reader_->err == REDIS_ERR_OOM) return "reply refused (too large or out of memory)";
  return reader_->errstr;
}

}  // namespace registry
