// The meaning of the Redis stores' replies: see store_replies.h.
#include "registry/store_replies.h"

#include <string>

#include "json/reader.h"

namespace registry {

const char* checkRecord(const Reply& reply, std::string_view token) {
  if (reply.type != Reply::Type::kString) return nullptr;
  static constexpr std::string_view kKeys[] = {"token"};
  // One per loop's thread, so that a lookup's check takes no allocation.
  thread_local std::string stored;
  stored.clear();
  std::string* const fields[] = {&stored};
  if (!json::readStringFields(reply.text(), kKeys, fields) || reply.text().front() != '{') {
    return "a value that is no game's record";
  }
  if (stored != token) return "another game's record in place of the one asked for";
  return nullptr;
}

Status addStatus(const CallResult& result) {
  if (!result.answered) return Status::kUnavailable;
  const Reply& reply = result.reply;
  if (reply.type == Reply::Type::kStatus && reply.text() == "OK") return Status::kOk;
  if (reply.type == Reply::Type::kNil) return Status::kTaken;
  return Status::kUnavailable;
}

Lookup findLookup(CallResult&& result) {
  Lookup lookup;
  if (!result.answered) {
    lookup.status = Status::kUnavailable;
    return lookup;
  }
  Reply& reply = result.reply;
  if (reply.type == Reply::Type::kNil) {
    lookup.status = Status::kNotFound;
  } else if (reply.type == Reply::Type::kString) {
    lookup.status = Status::kOk;
    lookup.game.json = reply.text();
    lookup.game.owner = std::move(reply.bytes);
  } else {
    lookup.status = Status::kUnavailable;
  }
  return lookup;
}

CallError observedError(const CallResult& result, Status status) {
  if (status != Status::kUnavailable) return CallError::kNone;
  if (result.answered) {
    return result.reply.isError() ? CallError::kErrorReply : CallError::kBadReply;
  }
  switch (result.failure) {
    case CallError::kTimeout:
    case CallError::kBadReply:
      return result.failure;
    case CallError::kNone:
    case CallError::kConnection:
    case CallError::kRefused:
    case CallError::kTls:
    case CallError::kErrorReply:
      break;
  }
  return CallError::kConnection;
}

void tellObserver(const RemoteStoreOptions& options, Operation operation, Status status,
                  const CallResult& result, Clock::time_point start) {
  if (options.observer) {
    options.observer(operation, status, observedError(result, status), Clock::now() - start);
  }
}

}  // namespace registry
