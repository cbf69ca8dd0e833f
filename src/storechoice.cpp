// Makes the store of games that the options name.
#include "storechoice.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "host/resources.h"
#include "http/log.h"
#include "randomstring.h"
#include "registry/memory_store.h"
#include "registry/redis_tls.h"
#include "registry/redis_url.h"
#include "serviceobserver.h"

namespace {

/// The in-memory store's budget when the options give none and the memory
/// the process may use cannot be read.
constexpr std::size_t kFallbackRegistryBytes = std::size_t{1} << 30;

/// The expiry runs once per slice of the time to live, but never more often
/// than the first nor less often than the second.
constexpr std::chrono::milliseconds kShortestSweepPause{10};
constexpr std::chrono::milliseconds kLongestSweepPause{1000};

/// Bytes the in-memory store may hold: --max-registry-bytes, else half the
/// memory the process may use.
std::size_t registryBudget(const Options& options) {
  if (options.maxRegistryBytes != 0) return options.maxRegistryBytes;
  const std::optional<std::uint64_t> half = host::defaultRegistryBudgetBytes();
  if (!half || *half == 0) return kFallbackRegistryBytes;
  return static_cast<std::size_t>(*half);
}

/// The first of the TLS options to Redis that `options` give; null for none.
const char* givenTlsOption(const Options& options) {
  if (!options.registryCaFile.empty()) return "--registry-ca";
  if (!options.registryCertFile.empty()) return "--registry-cert";
  if (!options.registryKeyFile.empty()) return "--registry-key";
  return nullptr;
}

}  // namespace

void storeLog(std::string_view line) {
  http::logLine("registry: " + std::string(line));
}

ChosenStore makeStore(const Options& options, std::string& error, int& status) {
  ChosenStore chosen;
  const char* const tlsOption = givenTlsOption(options);
  if (options.registry == "memory") {
    if (tlsOption != nullptr) {
      error = std::string("option '") + tlsOption +
              "' is for a Redis registry over TLS (rediss:// or rediss-cluster://), not for "
              "--registry memory";
      status = 2;
      return chosen;
    }
    const std::size_t budget = registryBudget(options);
    auto memory = std::make_unique<registry::MemoryStore>(
        static_cast<std::uint64_t>(src().draw()) << 1,
        registry::MemorySettings{budget, options.gameTtl, {}}, [budget] {
          http::logLine("registry: the in-memory registry has reached its budget of " +
                        std::to_string(budget) +
                        " bytes; the oldest games are forgotten to make room for new ones");
        });
    registry::MemoryStore* m = memory.get();
    chosen.sources.gamesStored = [m] { return static_cast<double>(m->size()); };
    chosen.sources.registryBytes = [m] { return static_cast<double>(m->bytesUsed()); };
    chosen.sources.registryBudgetBytes = [m] { return static_cast<double>(m->maxBytes()); };
    chosen.sources.gamesExpired = [m] { return static_cast<double>(m->gamesExpired()); };
    chosen.sources.gamesDropped = [m] { return static_cast<double>(m->gamesDropped()); };
    if (options.gameTtl.count() != 0) {
      const auto slice = options.gameTtl / registry::MemoryStore::kSlicesPerTtl;
      chosen.sweeper = std::make_unique<ExpirySweeper>(
          *m,
          std::clamp<std::chrono::milliseconds>(slice, kShortestSweepPause, kLongestSweepPause));
    }
    chosen.store = std::move(memory);
    return chosen;
  }
  // The message leaves the URL out: it may hold a password.
  std::string why;
  std::optional<registry::RedisUrl> url = registry::parseRedisUrl(options.registry, why);
  status = 2;
  if (!url) {
    error = "the argument for option '--registry' is invalid: " + why;
    return chosen;
  }
  if (tlsOption != nullptr && !url->tls) {
    error = std::string("option '") + tlsOption +
            "' is for a Redis registry over TLS, and the --registry URL speaks plain TCP; "
            "name it rediss:// or rediss-cluster://";
    return chosen;
  }
  if (!options.registryPasswordFile.empty()) {
    // "USER:@" names a user whose password is in the file.
    if (url->password && !url->password->empty()) {
      error =
          "the --registry URL holds a password and --registry-password-file names one; "
          "give one of them";
      return chosen;
    }
    std::string password;
    if (!readSecretFile(options.registryPasswordFile, password, why)) {
      error = "--registry-password-file: " + why;
      status = 1;
      return chosen;
    }
    url->password = std::move(password);
  }
  registry::RemoteStoreOptions remoteOptions{std::chrono::milliseconds(options.registryTimeoutMs),
                                             countStoreCall};
  remoteOptions.ttl = options.gameTtl;
  remoteOptions.log = storeLog;
  if (url->tls) {
    // One client context for every loop's connections, read once here.
    remoteOptions.tls = registry::makeRedisTlsContext(
        {options.registryCaFile, options.registryCertFile, options.registryKeyFile}, why);
    if (!remoteOptions.tls) {
      error = why;
      status = 1;
      return chosen;
    }
  }
  auto remote = registry::makeRemoteStore(*url, std::move(remoteOptions));
  chosen.remote = remote.get();
  chosen.sources.networkStore = true;
  chosen.store = std::move(remote);
  return chosen;
}
