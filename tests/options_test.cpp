#include "options.h"

#include <gtest/gtest.h>

#include "support/external_process.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Parsed {
  std::optional<int> exit;
  Options options;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tavlora-server");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  Parsed p;
  std::ostringstream out, err;
  p.exit = parseOptions(static_cast<int>(argv.size()), argv.data(), p.options, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(Options, NoArgumentsIsTheServiceAsItAlwaysWas) {
  const Parsed p = parse({});
  EXPECT_FALSE(p.exit);
  EXPECT_EQ(p.options.listenHost, "");
  EXPECT_EQ(p.options.listenPort, 25566);
  EXPECT_EQ(p.options.threads, 0u);
  EXPECT_EQ(p.options.registry, "memory");
  EXPECT_EQ(p.options.registryTimeoutMs, 1000u);
  EXPECT_EQ(p.options.maxRegistryBytes, 0u);
  EXPECT_EQ(p.options.shutdownTimeoutSeconds, 10u);
  EXPECT_FALSE(p.options.metrics);
  EXPECT_EQ(p.out + p.err, "");
}

TEST(Options, ValuesAreReadWithTheMemoryRegistry) {
  const Parsed p = parse({"--listen", "127.0.0.1:25568", "--threads=3", "--max-registry-bytes",
                          "64M", "--shutdown-timeout", "0", "--metrics-listen", "[::1]:9100"});
  ASSERT_FALSE(p.exit) << p.err;
  EXPECT_EQ(p.options.listenHost, "127.0.0.1");
  EXPECT_EQ(p.options.listenPort, 25568);
  EXPECT_EQ(p.options.threads, 3u);
  EXPECT_EQ(p.options.registry, "memory");
  EXPECT_EQ(p.options.maxRegistryBytes, 64u << 20);
  EXPECT_EQ(p.options.shutdownTimeoutSeconds, 0u);
  EXPECT_TRUE(p.options.metrics);
  EXPECT_EQ(p.options.metricsHost, "::1");
  EXPECT_EQ(p.options.metricsPort, 9100);
  EXPECT_EQ(p.options.registryPasswordFile, "");
}

TEST(Options, ValuesAreReadWithARedisRegistry) {
  const Parsed p = parse({"--registry", "redis://127.0.0.1:6379", "--registry-timeout", "250",
                          "--registry-password-file", "/run/credentials/tavlora/registry-password",
                          "--admin-listen", "127.0.0.1:9101"});
  ASSERT_FALSE(p.exit) << p.err;
  EXPECT_EQ(p.options.registry, "redis://127.0.0.1:6379");
  EXPECT_EQ(p.options.registryTimeoutMs, 250u);
  EXPECT_EQ(p.options.registryPasswordFile, "/run/credentials/tavlora/registry-password");
  EXPECT_EQ(p.options.maxRegistryBytes, 0u);
  // --admin-listen is --metrics-listen by another name.
  EXPECT_TRUE(p.options.metrics);
  EXPECT_EQ(p.options.metricsHost, "127.0.0.1");
  EXPECT_EQ(p.options.metricsPort, 9101);
}

TEST(Options, TlsToRedisTakesAnAuthorityAndAClientCertificate) {
  const Parsed p = parse({"--registry", "rediss-cluster://r1:6380,r2:6380", "--registry-ca",
                          "/etc/tavlora/ca.pem", "--registry-cert", "/etc/tavlora/client.pem",
                          "--registry-key", "/etc/tavlora/client.key"});
  ASSERT_FALSE(p.exit) << p.err;
  EXPECT_EQ(p.options.registryCaFile, "/etc/tavlora/ca.pem");
  EXPECT_EQ(p.options.registryCertFile, "/etc/tavlora/client.pem");
  EXPECT_EQ(p.options.registryKeyFile, "/etc/tavlora/client.key");
  const Parsed defaults = parse({"--registry", "rediss://r:6380"});
  ASSERT_FALSE(defaults.exit) << defaults.err;
  EXPECT_EQ(defaults.options.registryCaFile, "") << "the system's authorities";
  EXPECT_EQ(defaults.options.registryCertFile, "");
  const std::string help = parse({"--help"}).out;
  for (const char* named : {"rediss://", "rediss-cluster://", "--registry-ca FILE",
                            "--registry-cert FILE", "--registry-key FILE", "tls-auth-clients"}) {
    EXPECT_NE(help.find(named), std::string::npos) << named;
  }
}

TEST(Options, TheRegistryBudgetStartsAtItsLeast) {
  const std::pair<std::string, std::size_t> taken[] = {{"4M", kMinRegistryBytes},
                                                       {"4096K", kMinRegistryBytes},
                                                       {"4194304", kMinRegistryBytes},
                                                       {"1G", std::size_t{1} << 30}};
  for (const auto& [text, bytes] : taken) {
    const Parsed p = parse({"--max-registry-bytes", text});
    ASSERT_FALSE(p.exit) << text << ": " << p.err;
    EXPECT_EQ(p.options.maxRegistryBytes, bytes) << text;
  }
  for (const char* text : {"4194303", "4095K", "3M", "1K", "0"}) {
    const Parsed p = parse({"--max-registry-bytes", text});
    EXPECT_EQ(p.exit, 2) << text;
    EXPECT_NE(p.err.find("from 4M (4194304) up"), std::string::npos) << p.err;
  }
}

TEST(Options, HelpAndVersionGoToStandardOutputAndEndWithZero) {
  for (const char* flag : {"--help", "--version"}) {
    const Parsed p = parse({flag});
    EXPECT_EQ(p.exit, 0) << flag;
    EXPECT_FALSE(p.out.empty()) << flag;
    EXPECT_EQ(p.err, "") << flag;
  }
  EXPECT_NE(parse({"--help"}).out.find("--registry URL"), std::string::npos);
}

TEST(Options, BadOptionsAndValuesAreOneLineNamingThemAndStatusTwo) {
  struct Case {
    std::vector<std::string> words;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"serve"}, "'serve'"},
      {{"--threads"}, "--threads"},
      {{"--threads", "0"}, "--threads"},
      {{"--threads", "two"}, "--threads"},
      {{"--threads", "-1"}, "--threads"},
      {{"--listen", "25566"}, "--listen"},
      {{"--listen", "1.2.3.4:"}, "--listen"},
      {{"--listen", "1.2.3.4:65536"}, "--listen"},
      {{"--listen", "::1:80"}, "--listen"},
      {{"--listen", "[::1]80"}, "--listen"},
      {{"--registry-timeout", "0"}, "--registry-timeout"},
      {{"--registry-timeout", "1s"}, "--registry-timeout"},
      {{"--max-registry-bytes", "12Q"}, "--max-registry-bytes"},
      {{"--max-registry-bytes", "0"}, "--max-registry-bytes"},
      {{"--max-registry-bytes", "99999999999999999999G"}, "--max-registry-bytes"},
      {{"--shutdown-timeout", "soon"}, "--shutdown-timeout"},
      {{"--metrics-listen", "9100"}, "--metrics-listen"},
      {{"--thr", "2"}, "--thr"},  // no guessing of abbreviations
      {{"--game-ttl", "0"}, "--game-ttl"},
      {{"--game-ttl", "0s"}, "--game-ttl"},
      {{"--game-ttl", "5x"}, "--game-ttl"},
      {{"--game-ttl", "90"}, "--game-ttl"},
      {{"--game-ttl", "-5s"}, "--game-ttl"},
      {{"--game-ttl", "1.5h"}, "--game-ttl"},
      {{"--game-ttl", "366d"}, "--game-ttl"},
      {{"--create-limit", "5"}, "--create-limit"},
      {{"--create-limit", "0/s,1"}, "--create-limit"},
      {{"--create-limit", "5/h,3"}, "--create-limit"},
      {{"--trusted-proxy", "10.0.0.0/33"}, "--trusted-proxy"},
      {{"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "lobby"}, "--trusted-proxy"},
      {{"--admin-listen", "9100"}, "--admin-listen"},
      // One listener by two names: giving both is a mistake, whichever would win.
      {{"--metrics-listen", "127.0.0.1:9100", "--admin-listen", "127.0.0.1:9101"},
       "'--metrics-listen' and '--admin-listen'"},
      {{"--metrics-listen", "127.0.0.1:9100", "--metrics-listen", "127.0.0.1:9101"},
       "--metrics-listen"},
      // The budget is the in-memory registry's; Redis keeps its own.
      {{"--registry", "redis://127.0.0.1:6379", "--max-registry-bytes", "64M"},
       "'--max-registry-bytes' applies only to --registry memory"},
      {{"--registry", "redis-cluster://127.0.0.1:7000", "--max-registry-bytes", "64M"},
       "'--max-registry-bytes' applies only to --registry memory"},
      {{"--registry-password-file", "/etc/tavlora/registry-password"},
       "'--registry-password-file' needs a Redis --registry"},
      {{"--registry", "redis://127.0.0.1:6379", "--registry-password-file", ""},
       "--registry-password-file"},
      // A client certificate goes with its key.
      {{"--registry", "rediss://r:6380", "--registry-cert", "c.pem"},
       "'--registry-cert' needs '--registry-key'"},
      {{"--registry", "rediss://r:6380", "--registry-key", "k.pem"},
       "'--registry-key' needs '--registry-cert'"},
      {{"--registry", "rediss://r:6380", "--registry-ca", ""}, "--registry-ca"},
      {{"--registry", "rediss://r:6380", "--registry-cert", "", "--registry-key", "k.pem"},
       "--registry-cert"},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.words);
    EXPECT_EQ(p.exit, 2) << c.words.front();
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find(c.named), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("--help"), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << "one line: " << p.err;
  }
}

TEST(Options, ANumberOutOfRangeIsToldItsRange) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--threads", "0"}, "from 1 to 4096"},
      {{"--threads", "4097"}, "from 1 to 4096"},
      {{"--registry-timeout", "0"}, "from 1 to 3600000"},
      {{"--shutdown-timeout", "86401"}, "from 0 to 86400"},
  };
  for (const auto& [words, range] : cases) {
    const Parsed p = parse(words);
    EXPECT_EQ(p.exit, 2) << words.front();
    EXPECT_NE(p.err.find(range), std::string::npos) << p.err;
  }
}

TEST(Options, GameTtlTakesAWholeNumberAndAUnit) {
  using std::chrono::milliseconds;
  const std::pair<std::string, milliseconds> cases[] = {
      {"90s", milliseconds(90000)},  {"30m", milliseconds(1800000)},
      {"2h", milliseconds(7200000)}, {"7d", milliseconds(604800000)},
      {"250ms", milliseconds(250)},  {"365d", milliseconds(31536000000)},
  };
  for (const auto& [text, ttl] : cases) {
    const Parsed p = parse({"--game-ttl", text});
    EXPECT_FALSE(p.exit) << text << ": " << p.err;
    EXPECT_EQ(p.options.gameTtl, ttl) << text;
  }
  EXPECT_EQ(parse({}).options.gameTtl, milliseconds(0));
  // The limit's options, each read into its parts.
  const Parsed limited = parse({"--create-limit", "30/m,10", "--trusted-proxy", "10.0.0.0/8",
                                "--trusted-proxy", "fd00::/8"});
  ASSERT_FALSE(limited.exit) << limited.err;
  ASSERT_TRUE(limited.options.createLimit);
  EXPECT_DOUBLE_EQ(limited.options.createLimit->perSecond, 0.5);
  EXPECT_EQ(limited.options.createLimit->burst, 10u);
  ASSERT_EQ(limited.options.trustedProxies.size(), 2u);
  EXPECT_EQ(limited.options.trustedProxies[1].toString(), "fd00::/8");
  EXPECT_FALSE(parse({}).options.createLimit);
  // A refusal names the form it takes.
  EXPECT_NE(parse({"--game-ttl", "5x"}).err.find("such as 90s, 30m, 2h or 7d"), std::string::npos);
}

TEST(Options, ListenAddressForms) {
  struct Case {
    std::string text;
    std::string host;
    unsigned short port;
  };
  for (const Case& c : std::vector<Case>{{"[::]:25566", "", 25566},
                                         {":8080", "", 8080},
                                         {"127.0.0.1:25568", "127.0.0.1", 25568},
                                         {"[::1]:1", "::1", 1},
                                         {"lobby.internal:0", "lobby.internal", 0}}) {
    std::string host = "unset";
    unsigned short port = 1234;
    ASSERT_TRUE(parseListenAddress(c.text, host, port)) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(Options, ASecretFileIsItsTextLessOneLineEnding) {
  testing_support::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},          // one ending only: the rest is the secret's
      {" spaced out \n", " spaced out "},  // nothing else is trimmed
      {std::string("nul\0byte\n", 9), std::string("nul\0byte", 8)},
  };
  for (const auto& [text, secret] : cases) {
    const std::string path = dir.file("secret");
    testing_support::writeFile(path, text);
    std::string read = "unset";
    std::string error;
    ASSERT_TRUE(readSecretFile(path, read, error)) << error;
    EXPECT_EQ(read, secret);
  }
}

TEST(Options, ASecretFileThatCannotServeIsNamedWithoutItsText) {
  testing_support::TempDir dir;
  struct Case {
    std::string text;  // none written when empty and `missing`
    bool missing;
    std::string said;
  };
  const Case cases[] = {
      {"", true, "cannot read"},
      {"", false, "is empty"},
      {"\n", false, "is empty"},
      {std::string(kMaxSecretFileBytes + 1, 'p'), false, "is larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.missing ? "absent" : "secret");
    if (!c.missing) testing_support::writeFile(path, c.text);
    std::string read = "unset";
    std::string error;
    EXPECT_FALSE(readSecretFile(path, read, error)) << c.said;
    EXPECT_EQ(read, "unset");
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_EQ(error.find("ppp"), std::string::npos) << "shows the text";
  }
  // The largest taken is taken whole.
  const std::string path = dir.file("largest");
  testing_support::writeFile(path, std::string(kMaxSecretFileBytes, 'p'));
  std::string read;
  std::string error;
  EXPECT_TRUE(readSecretFile(path, read, error)) << error;
  EXPECT_EQ(read.size(), kMaxSecretFileBytes);
}

TEST(Options, ByteSizes) {
  EXPECT_EQ(parseByteSize("4096"), 4096u);
  EXPECT_EQ(parseByteSize("4k"), 4096u);
  EXPECT_EQ(parseByteSize("3M"), 3u << 20);
  EXPECT_EQ(parseByteSize("2G"), std::size_t{2} << 30);
  EXPECT_EQ(parseByteSize(""), std::nullopt);
  EXPECT_EQ(parseByteSize("M"), std::nullopt);
  EXPECT_EQ(parseByteSize("1.5G"), std::nullopt);
  EXPECT_EQ(parseByteSize("-1"), std::nullopt);
}

}  // namespace
