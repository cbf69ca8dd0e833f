// What the replies to the Redis stores' SET and GET mean: the answer of
// add or find, why a call failed, and the observer told of it.
#pragma once

#include "registry/redis_pipeline.h"
#include "registry/remote_store.h"
#include "registry/store.h"

namespace registry {

/// What can answer SET key value NX: "OK" (stored) or nil (the key is taken).
inline constexpr ReplyTypes kSetAnswers =
    replyType(Reply::Type::kStatus) | replyType(Reply::Type::kNil);
/// What can answer GET key: the value, or nil.
inline constexpr ReplyTypes kGetAnswers =
    replyType(Reply::Type::kString) | replyType(Reply::Type::kNil);

/// A check for the reply to GET of the game with token `token`: a value must
/// be that game's record, a JSON object whose "token" is `token`. Any other
/// value (another game's record, text an operator put there, bytes cut
/// short) is no answer. Null when the reply passes, else why not.
const char* checkRecord(const Reply& reply, std::string_view token);

/// What a store answers for the result of SET key value NX: "OK" stored it,
/// nil found the key taken; anything else, or no answer, is a failure.
Status addStatus(const CallResult& result);

/// What a store answers for the result of GET key, checked with checkRecord:
/// the bytes of a bulk string as the game, nil as no game; anything else (an
/// error, no answer) is a failure.
Lookup findLookup(CallResult&& result);

/// Why `result` made a call answer `status`, as the observer is told: kNone
/// unless kUnavailable, and a refused greeting as kConnection.
CallError observedError(const CallResult& result, Status status);

/// Tells the options' observer, if any, of a call that began at `start`.
void tellObserver(const RemoteStoreOptions& options, Operation operation, Status status,
                  const CallResult& result, Clock::time_point start);

}  // namespace registry
