#pragma once

#include "registry/redis_connection.h"
#include "registry/remote_store.h"
#include "registry/store.h"

namespace registry {

/// What a store answers for the result of SET key value NX: "OK" stored it,
/// nil found the key taken; anything else, or no answer, is a failure.
Status addStatus(const CallResult& result);

/// What a store answers for the result of GET key: the bytes of a bulk
/// string holding a JSON object as the game, nil as no game; anything else
/// (another value, another reply, no answer) is a failure.
Lookup findLookup(CallResult&& result);

/// Why `result` made a call answer `status`: kNone unless kUnavailable.
StoreFailure storeFailure(const CallResult& result, Status status);

/// Tells the options' observer, if any, of a call that began at `start`.
void tellObserver(const RemoteStoreOptions& options, Operation operation, Status status,
                  const CallResult& result, Clock::time_point start);

}  // namespace registry
