// The reply reader over hiredis's, with its bounds on bytes, elements and
// memory: see redis_reply.h.
#include "registry/redis_reply.h"

#include <hiredis/hiredis.h>

#include <new>

namespace registry {

/// Where hiredis's callbacks put the reply being built: the outermost value
/// lives here, nested ones in their parent's elements.
struct ReplyReader::State {
  Reply top;
  std::size_t used = 0;  // the room the reply being read takes so far
  bool overBudget = false;
};

namespace {

ReplyReader::State& stateOf(const redisReadTask* task) {
  return *static_cast<ReplyReader::State*>(task->privdata);
}

/// Counts `bytes` more room against the reply's budget; false when over it.
bool charge(ReplyReader::State& state, std::size_t bytes) {
  state.used += bytes;
  if (state.used <= ReplyReader::kMaxReplyBytes) return true;
  state.overBudget = true;
  return false;
}

/// The value the task builds: the outermost reply or the next element of its
/// parent, made room for now. Null when the reply would grow past its budget.
Reply* slotFor(const redisReadTask* task) {
  ReplyReader::State& state = stateOf(task);
  if (task->parent == nullptr) {
    state.top = Reply();
    state.used = sizeof(Reply);
    return &state.top;
  }
  auto& elements = static_cast<Reply*>(task->parent->obj)->elements;
  // hiredis builds the elements in order, one after another.
  if (task->idx < 0 || static_cast<std::size_t>(task->idx) != elements.size()) return nullptr;
  const std::size_t capacity = elements.capacity();
  if (elements.size() == capacity &&
      !charge(state, (capacity == 0 ? 1 : capacity) * sizeof(Reply))) {
    return nullptr;
  }
  return &elements.emplace_back();
}

// The callbacks run inside hiredis's C code: nothing may throw out of them. A
// null result makes the reader fail with an out-of-memory error.

void* createString(const redisReadTask* task, char* data, size_t size) noexcept {
  try {
    Reply* reply = slotFor(task);
    if (reply == nullptr || !charge(stateOf(task), size)) return nullptr;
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
  state_->used = 0;
  state_->overBudget = false;
  refused_.clear();
}

bool ReplyReader::idle() const noexcept {
  if (reader_ == nullptr) return true;
  // Between replies the reader has either no task, or, once asked for a
  // reply it has no byte of, a first task whose type is not read yet.
  const bool noTask = reader_->ridx < 0 || (reader_->ridx == 0 && reader_->rstack[0].type < 0);
  return noTask && reader_->pos == reader_->len;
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
  if (state_->overBudget) {
    return "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes once read";
  }
  if (reader_->err == REDIS_ERR_OOM) return "reply refused (too large or out of memory)";
  return reader_->errstr;
}

}  // namespace registry
