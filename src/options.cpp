// Reads the service's command line, and writes its help from the defaults.
#include "options.h"

#include <boost/program_options.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <ostream>
#include <vector>

#ifndef TAVLORA_VERSION
// Used when the build defines no version; --version and serverVersion() then give this word.
#define TAVLORA_VERSION "unknown"
#endif

namespace po = boost::program_options;

namespace {

constexpr std::string_view kProgram = "tavlora-server";

// The whole text must be one number in the range of T. Empty text, spaces, a leading plus and
// trailing characters all give nullopt: "12x" stops at the x, and "-1" fails for an unsigned T.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// A value that an option does not accept, and the form it takes.
struct BadValue {
  std::string option;
  std::string value;
  // When empty, the message ends after "is invalid" without saying what was expected.
  std::string form = {};
};

/// Options that cannot go together, or an option that the others make meaningless.
struct Conflict {
  // The complete message, printed as it stands.
  std::string what;
};

}  // namespace

// Host and port are written only on success. "[::1]:8080" has its bracket at index 4, so the host
// is the three characters from index 1 and the port starts at index 6.
bool parseListenAddress(std::string_view text, std::string& host, unsigned short& port) {
  std::string_view hostPart;
  std::string_view portPart;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // The length is tested before the character after the bracket is read, so "[::1]" without a
    // port is refused without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    hostPart = text.substr(1, close - 1);
    portPart = text.substr(close + 2);
    if (hostPart.empty()) return false;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    hostPart = text.substr(0, colon);
    portPart = text.substr(colon + 1);
    // An unbracketed IPv6 address would be ambiguous.
    if (hostPart.find(':') != std::string_view::npos) return false;
  }
  // Five digits are enough for 65535 but also reach 99999, so the range test below is still
  // needed. Port 0 is accepted.
  if (portPart.empty() || portPart.size() > 5) return false;
  const auto number = parseNumber<unsigned>(portPart);
  if (!number || *number > std::numeric_limits<unsigned short>::max()) return false;
  // Refuses pieces of a URL pasted in place of a host, such as "user@host:80" or "host/path:80".
  if (hostPart.find_first_of(" /?#@") != std::string_view::npos) return false;
  // "[::]:80" and ":80" both end up as an empty host.
  host = hostPart == "::" ? std::string() : std::string(hostPart);
  port = static_cast<unsigned short>(*number);
  return true;
}

// A plain number counts bytes; K, M and G multiply by powers of 1024, so "64M" is 67108864. Zero
// passes here; a lower limit is up to the caller.
std::optional<std::size_t> parseByteSize(std::string_view text) {
  std::size_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        unit = std::size_t{1} << 10;
        break;
      case 'm':
      case 'M':
        unit = std::size_t{1} << 20;
        break;
      case 'g':
      case 'G':
        unit = std::size_t{1} << 30;
        break;
      default:
        break;
    }
    // A lone "K" leaves empty text, which parseNumber() then refuses.
    if (unit != 1) text.remove_suffix(1);
  }
  const auto number = parseNumber<std::size_t>(text);
  // Dividing the maximum by the unit tests for overflow before the multiplication, which would
  // otherwise wrap to a small size unnoticed.
  if (!number || *number > std::numeric_limits<std::size_t>::max() / unit) return std::nullopt;
  return *number * unit;
}

// Takes one whole number with one unit, so "1.5h", "1h30m" and a number without a unit all give
// nullopt.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    std::int64_t ms;
  };
  // "ms" before "s", so that the longer suffix is tried first.
  static constexpr Unit kUnits[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60 * 1000}, {"h", 3600 * 1000}, {"d", 24 * 3600 * 1000}};
  for (const Unit& unit : kUnits) {
    if (!text.ends_with(unit.suffix)) continue;
    const auto number = parseNumber<std::int64_t>(text.substr(0, text.size() - unit.suffix.size()));
    // The cap is converted to the unit first, so the product below can neither overflow nor pass
    // kMaxGameTtl. If the cap is 365 days, "h" allows up to 8760.
    const std::int64_t most = std::chrono::milliseconds(kMaxGameTtl).count() / unit.ms;
    // The type is signed, so "-5s" parses and is turned down here together with zero. The first
    // suffix that matches decides; no other unit is tried.
    if (!number || *number <= 0 || *number > most) return std::nullopt;
    return std::chrono::milliseconds(*number * unit.ms);
  }
  return std::nullopt;
}

std::string_view serverVersion() {
  return TAVLORA_VERSION;
}

// On failure, error is set and secret keeps its old value. Only one line ending is removed; other
// spaces and line breaks remain part of the secret.
bool readSecretFile(const std::string& path, std::string& secret, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // One byte past the largest taken shows a file that is too large.
  std::string text(kMaxSecretFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail bits, which is the normal case, so only
  // bad() counts as a read error; gcount() gives the real length.
  if (in.bad()) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxSecretFileBytes) {
    error = path + " is larger than " + std::to_string(kMaxSecretFileBytes / 1024) + " KiB";
    return false;
  }
  // Removing the line feed first and the carriage return second handles both "\n" and "\r\n"
  // endings.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  // Tested after the trimming, so a file holding just a line break counts as empty.
  if (text.empty()) {
    error = path + " is empty";
    return false;
  }
  secret = std::move(text);
  return true;
}

// Returns 0 after printing help or version, 2 after a usage error, and nullopt when every option
// passed. Some fields of options may already be changed when it returns 2, because the library
// writes plain string options straight into them and the others are stored one by one as they
// pass.
std::optional<int> parseOptions(int argc, const char* const argv[], Options& options,
                                std::ostream& out, std::ostream& err) {
  // The defaults, as --help gives them.
  const Options defaults;
  const std::string defaultListen = "[::]:" + std::to_string(defaults.listenPort);

  // Starting from the default text sends the default through the same parser as a given address.
  std::string listen = defaultListen;
  std::string threads;
  // Seeded from options, so without the flag the caller's value goes through the same range check
  // and is written back unchanged.
  std::string registryTimeout = std::to_string(options.registryTimeoutMs);
  std::string maxRegistryBytes;
  std::string shutdownTimeout = std::to_string(options.shutdownTimeoutSeconds);
  std::string metricsListen;
  std::string adminListen;
  std::string gameTtl;
  std::string createLimit;
  std::vector<std::string> trustedProxies;

  po::options_description described("Options");
  // Values are read as text and checked here, so that every bad value gets
  // the same kind of message.
  described.add_options()                                      //
      ("listen", po::value(&listen)->value_name("HOST:PORT"),  //
       ("the one listening address; " + defaultListen + " (the default) is every local address")
           .c_str())  //
      ("threads", po::value(&threads)->value_name("N"),
       "event loops (default: one per core the process may use)")  //
      ("registry", po::value(&options.registry)->value_name("URL"),
       ("where games are kept: " + defaults.registry +
        " (the default), redis://[USER:PASSWORD@]HOST:PORT[/DB] "
        "or redis-cluster://HOST:PORT[,HOST:PORT...]; rediss:// and rediss-cluster:// are "
        "the same over TLS")
           .c_str())  //
      ("registry-password-file", po::value(&options.registryPasswordFile)->value_name("FILE"),
       "read the Redis password from FILE (its one line) instead of the URL, which then holds "
       "none (redis://HOST:PORT, or redis://USER:@HOST:PORT with a user)")  //
      ("registry-ca", po::value(&options.registryCaFile)->value_name("FILE"),
       "TLS to Redis: verify the servers' certificates against the authorities in FILE (PEM) "
       "(default: the system's)")  //
      ("registry-cert", po::value(&options.registryCertFile)->value_name("FILE"),
       "TLS to Redis: the client certificate chain (PEM) for servers that ask for one, as "
       "Redis does by default (tls-auth-clients yes); needs --registry-key")  //
      ("registry-key", po::value(&options.registryKeyFile)->value_name("FILE"),
       "the private key (PEM) of the --registry-cert certificate")  //
      ("registry-timeout", po::value(&registryTimeout)->value_name("MS"),
       ("the longest a request waits for the store, in milliseconds (default " +
        std::to_string(defaults.registryTimeoutMs) + ")")
           .c_str())  //
      ("max-registry-bytes", po::value(&maxRegistryBytes)->value_name("N[K|M|G]"),
       "bytes the in-memory registry may hold, at least 4M (default: half the memory the "
       "process may use)")  //
      ("game-ttl", po::value(&gameTtl)->value_name("DURATION"),
       "how long a game lives after its create: 90s, 30m, 2h, 7d (default: as long as the "
       "registry has room)")  //
      ("create-limit", po::value(&createLimit)->value_name("RATE[/s|/m],BURST"),
       "creates one client (an IPv4 address, an IPv6 /64) may make: RATE on average, BURST at "
       "once, such as 5/s,20; past it 429 (default: no limit)")  //
      ("trusted-proxy", po::value(&trustedProxies)->value_name("CIDR")->composing(),
       "a proxy in front of the service whose X-Forwarded-For names the client for "
       "--create-limit; may be given more than once (default: none, the header is ignored)")  //
      ("shutdown-timeout", po::value(&shutdownTimeout)->value_name("SECONDS"),
       ("how long a drain on SIGTERM or SIGINT waits for requests in progress (default " +
        std::to_string(defaults.shutdownTimeoutSeconds) + ")")
           .c_str())  //
      ("tls-cert", po::value(&options.tlsCertFile)->value_name("FILE"),
       "serve https only (clients call https://HOST:PORT), with the certificate chain in FILE "
       "(PEM, the leaf first, its chain after); needs --tls-key (default: plain http)")  //
      ("tls-key", po::value(&options.tlsKeyFile)->value_name("FILE"),
       "the private key (PEM) of the --tls-cert certificate")  //
      ("metrics-listen", po::value(&metricsListen)->value_name("HOST:PORT"),
       "the admin listener: serve GET /metrics (Prometheus text format), /livez and /readyz on "
       "this address (default: off)")  //
      ("admin-listen", po::value(&adminListen)->value_name("HOST:PORT"),
       "another name of --metrics-listen")  //
      ("help", "print this help and exit")  //
      ("version", "print the version and exit");
  // Words that belong to no option land here and are refused by name.
  std::vector<std::string> stray;
  // Kept apart from the described options so that --help does not list it; the parser gets both
  // sets.
  po::options_description hidden;
  hidden.add_options()("stray", po::value(&stray));
  po::options_description all;
  all.add(described).add(hidden);
  po::positional_options_description positional;
  // -1 sets no limit on the number of such words, so the parser collects them all and the message
  // below can name the first.
  positional.add("stray", -1);

  // Returns the exit value, so that every failing check can report and return in one statement.
  const auto usageError = [&](const std::string& what) {
    err << kProgram << ": " << what << " (see " << kProgram << " --help)\n";
    return 2;
  };

  po::variables_map values;
  try {
    // Without guessing, a shortened name such as --regis is an error. Otherwise an abbreviation
    // could change its meaning or become ambiguous once another option is added.
    po::store(
        po::command_line_parser(argc, argv)
            .options(all)
            .positional(positional)
            .style(po::command_line_style::unix_style & ~po::command_line_style::allow_guessing)
            .run(),
        values);
    // The bound variables get their values here, not in store(), so nothing may read them earlier.
    po::notify(values);
  } catch (const po::error& e) {
    return usageError(e.what());
  }

  // Comes before the help test, so "--help word" reports the word and prints no help.
  if (!stray.empty()) return usageError("unexpected argument '" + stray.front() + "'");
  // Comes before the values are checked, so "--threads x --help" still prints the help: to the
  // library, x is just text.
  if (values.count("help") != 0) {
    out << "Usage: " << kProgram << " [options]\n\n"
        << "Serves the Tavlora lobby: create a game, join it by token.\n"
        << "Without options it listens on port " << defaults.listenPort
        << " of every address and keeps\n"
        << "games in " << defaults.registry << ".\n\n"
        << described;
    return 0;
  }
  if (values.count("version") != 0) {
    out << kProgram << " " << TAVLORA_VERSION << "\n";
    return 0;
  }

  try {
    if (!parseListenAddress(listen, options.listenHost, options.listenPort)) {
      throw BadValue{"--listen", listen};
    }
    // The count tells a given option from an absent one; when absent, options.threads keeps what
    // the caller put there.
    if (values.count("threads") != 0) {
      const auto n = parseNumber<unsigned>(threads);
      if (!n || *n == 0 || *n > 4096)
        throw BadValue{"--threads", threads, "a whole number from 1 to 4096"};
      options.threads = *n;
    }
    {
      const auto ms = parseNumber<unsigned>(registryTimeout);
      // No count test is needed, as the text is never unset. Zero is refused, and the upper limit
      // is one hour.
      if (!ms || *ms == 0 || *ms > 3600 * 1000)
        throw BadValue{"--registry-timeout", registryTimeout,
                       "milliseconds, a whole number from 1 to 3600000"};
      options.registryTimeoutMs = *ms;
    }
    if (values.count("max-registry-bytes") != 0) {
      // Relies on notify() having filled options.registry. The conflict is tested before the
      // number, so with a Redis registry even a malformed size gets the message about the
      // registry.
      if (options.registry != "memory") {
        throw Conflict{"option '--max-registry-bytes' applies only to --registry memory"};
      }
      const auto bytes = parseByteSize(maxRegistryBytes);
      if (!bytes || *bytes < kMinRegistryBytes) {
        throw BadValue{"--max-registry-bytes", maxRegistryBytes,
                       "a byte count from 4M (4194304) up, with K, M or G for powers of 1024"};
      }
      options.maxRegistryBytes = *bytes;
    }
    if (values.count("registry-password-file") != 0) {
      if (options.registry == "memory") {
        throw Conflict{"option '--registry-password-file' needs a Redis --registry"};
      }
      // An empty argument still counts as given, so it needs its own test. Only the path is
      // checked here; the file is not opened.
      if (options.registryPasswordFile.empty()) {
        throw BadValue{"--registry-password-file", "", "the path of a file"};
      }
    }
    if (values.count("game-ttl") != 0) {
      const auto ttl = parseDuration(gameTtl);
      if (!ttl) {
        throw BadValue{"--game-ttl", gameTtl,
                       "a whole number and a unit (ms, s, m, h or d) from 1ms to 365d, such as "
                       "90s, 30m, 2h or 7d"};
      }
      options.gameTtl = *ttl;
    }
    if (values.count("create-limit") != 0) {
      std::string why;
      // On failure, why holds the parser's own reason, which goes into the message in brackets
      // after the expected form.
      options.createLimit = limit::parseRateLimit(createLimit, why);
      if (!options.createLimit) {
        throw BadValue{"--create-limit", createLimit,
                       "RATE[/s|/m],BURST such as 5/s,20 or 30/m,10 (" + why + ")"};
      }
    }
    for (const std::string& text : trustedProxies) {
      std::string why;
      const std::optional<limit::Cidr> range = limit::parseCidr(text, why);
      if (!range) {
        throw BadValue{
            "--trusted-proxy", text,
            "an address or an address range such as 10.0.0.0/8 or fd00::/8 (" + why + ")"};
      }
      // Ranges are appended in command-line order to whatever the caller already had in the list.
      options.trustedProxies.push_back(*range);
    }
    {
      const auto seconds = parseNumber<unsigned>(shutdownTimeout);
      // Zero is allowed here, unlike for the registry timeout; the upper limit is one day.
      if (!seconds || *seconds > 24 * 3600)
        throw BadValue{"--shutdown-timeout", shutdownTimeout,
                       "seconds, a whole number from 0 to 86400"};
      options.shutdownTimeoutSeconds = *seconds;
    }
    // Each pair is listed in both directions, so whichever half is given alone is named with the
    // missing one: "option '--tls-key' needs '--tls-cert'".
    for (const auto& [given, missing] :
         {std::pair{"tls-cert", "tls-key"}, std::pair{"tls-key", "tls-cert"},
          std::pair{"registry-cert", "registry-key"}, std::pair{"registry-key", "registry-cert"}}) {
      if (values.count(given) != 0 && values.count(missing) == 0) {
        throw Conflict{std::string("option '--") + given + "' needs '--" + missing + "'"};
      }
    }
    // These names carry their dashes for the message, while the parsed values are keyed without
    // them, so name + 2 turns "--tls-cert" into the key "tls-cert".
    for (const auto& [name, file] : {std::pair{"--tls-cert", &options.tlsCertFile},
                                     std::pair{"--tls-key", &options.tlsKeyFile},
                                     std::pair{"--registry-ca", &options.registryCaFile},
                                     std::pair{"--registry-cert", &options.registryCertFile},
                                     std::pair{"--registry-key", &options.registryKeyFile}}) {
      if (values.count(name + 2) != 0 && file->empty()) {
        throw BadValue{name, "", "the path of a file"};
      }
    }
    // Both spellings write the same host and port, so taking both would let the later one in the
    // loop below silently win.
    if (values.count("metrics-listen") != 0 && values.count("admin-listen") != 0) {
      throw Conflict{
          "options '--metrics-listen' and '--admin-listen' name the same listener; give one"};
    }
    for (const auto& [name, text] :
         {std::pair{"metrics-listen", &metricsListen}, std::pair{"admin-listen", &adminListen}}) {
      // After the check above, at most one of the two gets past this line.
      if (values.count(name) == 0) continue;
      if (!parseListenAddress(*text, options.metricsHost, options.metricsPort)) {
        throw BadValue{std::string("--") + name, *text};
      }
      // Set only once the address has parsed, so metrics being switched on here implies a filled
      // host and port.
      options.metrics = true;
    }
  } catch (const BadValue& bad) {
    // For "--threads 0" this reads: the argument ('0') for option '--threads' is invalid; expected
    // a whole number from 1 to 4096. usageError() adds the program's name in front and the pointer
    // to --help behind.
    return usageError("the argument ('" + bad.value + "') for option '" + bad.option +
                      "' is invalid" + (bad.form.empty() ? "" : "; expected " + bad.form));
  } catch (const Conflict& conflict) {
    return usageError(conflict.what);
  }
  return std::nullopt;
}
