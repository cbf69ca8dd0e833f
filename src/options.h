// The service's command line: the settings an operator may give, each with
// its default, and the readers of their values.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "limit/create_limit.h"
#include "limit/trusted_proxies.h"

/// How the service runs: every setting an operator may give on the command
/// line, with the defaults that make the service started without arguments.
/// These defaults are the service's only ones: the layers below take every
/// value from here, and --help is written from them.
struct Options {
  /// The listening address: "" for every local address, else an address or name.
  std::string listenHost;
  unsigned short listenPort = 25566;
  /// Event loops; 0 for one per core the process may run on.
  unsigned threads = 0;
  /// Where games are kept: "memory", or a redis://, redis-cluster://,
  /// rediss:// or rediss-cluster:// URL (the last two over TLS).
  std::string registry = "memory";
  /// The longest a request waits for the store, in milliseconds.
  unsigned registryTimeoutMs = 1000;
  /// A file whose text is the Redis password; "" for none (a password may
  /// then be in the URL).
  std::string registryPasswordFile;
  /// TLS to Redis: the authorities that sign the servers' certificates (PEM;
  /// "" for the system's), and a client certificate chain and its key for
  /// servers that ask for one ("" for none).
  std::string registryCaFile;
  std::string registryCertFile;
  std::string registryKeyFile;
  /// Bytes the in-memory store may hold; 0 for half the memory the process may use.
  std::size_t maxRegistryBytes = 0;
  /// How long a game lives after its create; 0 for as long as the store keeps it.
  std::chrono::milliseconds gameTtl{0};
  /// How many creates one client may make; none for no limit.
  std::optional<limit::RateLimit> createLimit;
  /// Proxies whose X-Forwarded-For names the client, for the create limit.
  std::vector<limit::Cidr> trustedProxies;
  /// How long a drain waits for requests in progress, in seconds.
  unsigned shutdownTimeoutSeconds = 10;
  /// The listener's certificate chain (PEM, the leaf first) and its key;
  /// both set, the listener speaks TLS only, neither, plain HTTP.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  /// Where the admin listener (GET /metrics, /livez, /readyz) is, when there is one.
  bool metrics = false;
  std::string metricsHost;
  unsigned short metricsPort = 0;
};

/// The least --max-registry-bytes: four of the largest games a create can
/// make (a body holds at most 1 MiB), so that making room for one still
/// leaves others.
inline constexpr std::size_t kMinRegistryBytes = std::size_t{4} << 20;

/// The version that --version prints.
std::string_view serverVersion();

/// Reads the command line into `options`. Returns the exit status when the
/// process should end at once: 0 after --help or --version (written to
/// `out`), 2 after one line on `err` naming a bad option or value.
std::optional<int> parseOptions(int argc, const char* const argv[], Options& options,
                                std::ostream& out, std::ostream& err);

/// Splits "HOST:PORT" ("[::1]:25566", "127.0.0.1:25568", "lobby:80"); the
/// host "::" or "" (":25566") stands for every local address. False when
/// the text is not of that form.
bool parseListenAddress(std::string_view text, std::string& host, unsigned short& port);

/// Reads a byte count with an optional K, M or G suffix (powers of 1024).
std::optional<std::size_t> parseByteSize(std::string_view text);

/// The longest --game-ttl.
inline constexpr std::chrono::hours kMaxGameTtl{24 * 365};

/// Reads a duration: a whole number and its unit, ms, s, m, h or d ("90s",
/// "30m", "2h", "7d"). Nothing when the text is not of that form or is 0 or
/// longer than kMaxGameTtl.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

/// The largest secret file that readSecretFile() takes.
inline constexpr std::size_t kMaxSecretFileBytes = 65536;

/// Reads a secret kept in a file, such as a password: the whole file less
/// one line ending ("\n" or "\r\n") at its end. False, with `error` saying
/// why without the secret, when the file cannot be read, is empty or is
/// larger than kMaxSecretFileBytes.
bool readSecretFile(const std::string& path, std::string& secret, std::string& error);
