// The store of games that the options name, made for the service: the
// in-memory store with its budget and expiry, or a Redis store with its
// password and timeout, and what the metrics read of either.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "expirysweeper.h"
#include "options.h"
#include "registry/remote_store.h"
#include "registry/store.h"
#include "servicemetrics.h"

/// The store the options name, and what the metrics read of it.
struct ChosenStore {
  std::unique_ptr<registry::Store> store;
  std::unique_ptr<ExpirySweeper> sweeper;   // stopped before the store goes
  registry::RemoteStore* remote = nullptr;  // the store, when it is on the network
  ServiceMetricsSources sources;
};

/// The store that `options` name; no store, with `error` set and `status`
/// the exit status, when it cannot be made: 2 for a bad option, 1 for a
/// password file, or a file of TLS to Redis, that cannot be read. A network store's calls are
/// counted by countStoreCall() (serviceobserver.h).
ChosenStore makeStore(const Options& options, std::string& error, int& status);

/// Writes a line about a network store in the service's log.
void storeLog(std::string_view line);
