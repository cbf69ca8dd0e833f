#include "registry/store_replies.h"

namespace registry {

namespace {

/// A stored game is its JSON record: an object. Anything else under a game's
/// key (an empty string, text an operator put there) is no game to answer with.
bool looksLikeRecord(std::string_view value) {
  return value.size() >= 2 && value.front() == '{' && value.back() == '}';
}

}  // namespace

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
  } else if (reply.type == Reply::Type::kString && looksLikeRecord(reply.text())) {
    lookup.status = Status::kOk;
    lookup.game.json = reply.text();
    lookup.game.owner = std::move(reply.bytes);
  } else {
    lookup.status = Status::kUnavailable;
  }
  return lookup;
}

StoreFailure storeFailure(const CallResult& result, Status status) {
  if (status != Status::kUnavailable) return StoreFailure::kNone;
  if (result.answered) {
    return result.reply.isError() ? StoreFailure::kErrorReply : StoreFailure::kBadReply;
  }
  switch (result.failure) {
    case Failure::kTimeout:
      return StoreFailure::kTimeout;
    case Failure::kBadReply:
      return StoreFailure::kBadReply;
    case Failure::kNone:
    case Failure::kConnection:
      break;
  }
  return StoreFailure::kConnection;
}

void tellObserver(const RemoteStoreOptions& options, Operation operation, Status status,
                  const CallResult& result, Clock::time_point start) {
  if (options.observer) {
    options.observer(operation, status, storeFailure(result, status), Clock::now() - start);
  }
}

}  // namespace registry
