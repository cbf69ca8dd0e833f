/*
 * Checks the parts that limit how often one client may act: turning an address into a client key,
 * reading address ranges, finding the client behind trusted proxies, reading a rate option, and
 * the token buckets that apply it. Many tests walk a table of rows, and kKeyPairs serves both the
 * key test and a limiter test. The limiter is told the time with each take, so tests add to kStart
 * instead of sleeping and can expect exact results. The last two tests share one limiter between
 * threads, and their checks run on the main thread after the workers are joined.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "limit/client_key.h"
#include "limit/create_limit.h"
#include "limit/trusted_proxies.h"

namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using limit::Cidr;
using limit::ClientKey;
using limit::CreateLimiter;
using limit::RateLimit;
using limit::TrustedProxies;
using Clock = std::chrono::steady_clock;

/// An arbitrary start, far from the clock's epoch.
const Clock::time_point kStart = Clock::time_point{} + 1000h;

// make_address throws on text that is no address, so a mistyped table entry stops the test instead
// of giving a wrong key.
ClientKey keyOf(std::string_view address) {
  return ClientKey(ip::make_address(address));
}

/// A key of its own for each `i`: a /64 of 2001:db8::/32.
ClientKey floodKey(std::uint32_t i) {
  // The prefix fills the upper 32 of the 64 key bits and i the lower 32, so i = 1 stands for
  // 2001:db8:0:1::/64. The constant has to be 64 bits wide before the shift; shifting a 32-bit
  // value by 32 is undefined.
  return ClientKey(ClientKey::Family::v6, std::uint64_t{0x20010DB8} << 32 | i);
}

// ---------------------------------------------------------------------------
// Client keys

/// Pairs of addresses, and whether they count as one client.
const struct {
  const char* first;
  const char* second;
  // IPv6 pairs are the same when their first 64 bits agree: 2001:db8:1:2:: and 2001:db8:1:2:8000::
  // first differ at bit 65, so they are one client.
  bool same;
} kKeyPairs[] = {
    {"192.0.2.1", "192.0.2.1", true},
    {"192.0.2.1", "192.0.2.2", false},
    {"192.0.2.1", "::ffff:192.0.2.1", true},
    {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
    // An IPv4-compatible address is not a mapped one.
    {"192.0.2.1", "::192.0.2.1", false},
    {"2001:db8:1:2::1", "2001:db8:1:2::1", true},
    {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
    {"2001:db8:1:2::", "2001:db8:1:2:8000::", true},
    {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
    {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
    {"2001:db8:1:2::1", "3001:db8:1:2::1", false},
    // The same bits in both families.
    {"0.0.0.0", "::", false},
    {"0.0.0.1", "0:0:0:1::", false},
    {"192.0.2.1", "::c000:201:0:0:0", false},
};

TEST(ClientKey, CountsIPv4ByAddressAndIPv6ByPrefix) {
  for (const auto& pair : kKeyPairs) {
    const ClientKey first = keyOf(pair.first);
    const ClientKey second = keyOf(pair.second);
    EXPECT_EQ(first == second, pair.same) << pair.first << " vs " << pair.second;
    EXPECT_EQ(first != second, !pair.same) << pair.first << " vs " << pair.second;
    if (pair.same) {
      // Equal keys must hash alike, or a hash table could give one client two entries. The member
      // hash is held to the same rule when it is passed an argument.
      EXPECT_EQ(std::hash<ClientKey>{}(first), std::hash<ClientKey>{}(second)) << pair.first;
      EXPECT_EQ(first.hash(99), second.hash(99)) << pair.first;
    } else {
      // Unequal keys may share a hash in general, so this asks more than a hash table needs. It
      // holds for the pairs listed here; a new pair could collide without equality being wrong.
      EXPECT_NE(first.hash(), second.hash()) << pair.first << " vs " << pair.second;
    }
  }
}

TEST(ClientKey, ShowsWhatItCountsBy) {
  const struct {
    const char* address;
    const char* shown;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"::1", "::/64"},
  };
  // IPv6 text shows the network, not the host, so ::1 becomes ::/64: its only set bit lies in the
  // lower half.
  for (const auto& c : cases) EXPECT_EQ(keyOf(c.address).toString(), c.shown) << c.address;
}

TEST(ClientKey, RebuildsFromItsParts) {
  for (const char* address : {"192.0.2.1", "2001:db8:1:2::1", "::ffff:10.1.2.3", "::"}) {
    const ClientKey key = keyOf(address);
    // family() and bits() together must carry all that counts, so a key rebuilt from them equals
    // the first.
    EXPECT_EQ(ClientKey(key.family(), key.bits()), key) << address;
  }
  // An IPv4 key has no bits past 32.
  EXPECT_EQ(ClientKey(ClientKey::Family::v4, 0x1'C000'0201), keyOf("192.0.2.1"));
}

// ---------------------------------------------------------------------------
// Address ranges

TEST(Cidr, ReadsRangesAndHoldsTheirAddresses) {
  const struct {
    const char* text;
    const char* shown;
    std::vector<const char*> inside;
    std::vector<const char*> outside;
  } cases[] = {
      {"10.0.0.0/8",
       "10.0.0.0/8",
       {"10.0.0.0", "10.255.255.255", "10.1.2.3", "::ffff:10.9.9.9"},
       {"9.255.255.255", "11.0.0.0", "::a00:1", "::ffff:11.0.0.1"}},
      {"192.168.1.7", "192.168.1.7/32", {"192.168.1.7"}, {"192.168.1.6", "192.168.1.8"}},
      {"172.16.0.0/12", "172.16.0.0/12", {"172.31.255.255"}, {"172.32.0.0", "172.15.255.255"}},
      // Bits past the prefix do not count.
      {"10.1.2.3/8", "10.0.0.0/8", {"10.200.0.1"}, {"11.1.2.3"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4", "255.255.255.255", "::ffff:1.2.3.4"}, {"::1"}},
      {"::1/128", "::1/128", {"::1"}, {"::2", "::", "127.0.0.1"}},
      {"::1", "::1/128", {"::1"}, {"::0:2"}},
      {"fd00::/8", "fd00::/8", {"fd00::1", "fdff:ffff::1"}, {"fc00::1", "fe00::1", "10.0.0.1"}},
      {"2001:db8:0:1::/63",
       "2001:db8::/63",
       {"2001:db8::5", "2001:db8:0:1:ffff::"},
       {"2001:db8:0:2::", "2001:db9::"}},
      {"2001:db8::/65", "2001:db8::/65", {"2001:db8::7fff:0:0:0"}, {"2001:db8::8000:0:0:0"}},
      {"::/0", "::/0", {"::", "2001:db8::1", "ffff::"}, {"1.2.3.4", "::ffff:1.2.3.4"}},
      // An IPv4-mapped network is its IPv4 range.
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", {"10.3.3.3", "::ffff:10.3.3.3"}, {"11.0.0.0"}},
      {"::ffff:192.0.2.9", "192.0.2.9/32", {"192.0.2.9"}, {"192.0.2.8"}},
  };
  for (const auto& c : cases) {
    std::string why;
    const std::optional<Cidr> range = limit::parseCidr(c.text, why);
    // Stops here on failure, because the range is dereferenced next.
    ASSERT_TRUE(range) << c.text << ": " << why;
    EXPECT_EQ(range->toString(), c.shown) << c.text;
    for (const char* address : c.inside) {
      EXPECT_TRUE(range->contains(ip::make_address(address))) << c.text << " holds " << address;
    }
    for (const char* address : c.outside) {
      EXPECT_FALSE(range->contains(ip::make_address(address))) << c.text << " lacks " << address;
    }
  }
}

TEST(Cidr, RefusesWhatIsNotARange) {
  const struct {
    const char* text;
    const char* whyMentions;
  } cases[] = {
      {"", "empty"},
      {"garbage", "address"},
      {"10.0.0.0/33", "33"},
      {"::/129", "129"},
      {"10.0.0.0/1000", "number"},
      {"10.0.0.0/", "number"},
      {"10.0.0.0/-1", "number"},
      {"10.0.0.0/+8", "number"},
      {"10.0.0.0/ 8", "number"},
      {"10.0.0.0/8/8", "number"},
      {"10.0.0.0/8 ", "number"},
      {"/8", "address"},
      {" 10.0.0.0/8", "address"},
      {"10.0.0/8", "address"},
      {"10.0.0.256/8", "address"},
      {"[::1]/128", "address"},
      {"fe80::1%eth0/64", "address"},
      {"fe80::1%1", "address"},
      {"::1::2/64", "address"},
      {"10.0.0.0:80", "address"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a reason left by an earlier row cannot satisfy the search
    // below.
    std::string why;
    EXPECT_FALSE(limit::parseCidr(c.text, why)) << c.text;
    EXPECT_NE(why.find(c.whyMentions), std::string::npos) << c.text << ": " << why;
  }
}

// The constructor throws where parseCidr returns nothing. The limit depends on the family, 32 or
// 128, and the limit itself is still accepted.
TEST(Cidr, RefusesAPrefixPastTheAddress) {
  EXPECT_THROW(Cidr(ip::make_address("10.0.0.0"), 33), std::invalid_argument);
  EXPECT_THROW(Cidr(ip::make_address("::"), 129), std::invalid_argument);
  EXPECT_EQ(Cidr(ip::make_address("10.0.0.0"), 32).prefixLength(), 32u);
}

// ---------------------------------------------------------------------------
// The client behind trusted proxies

TrustedProxies proxies(std::initializer_list<const char*> texts) {
  // Every text must be a valid range, since the result of parseCidr is dereferenced without a
  // check.
  std::vector<Cidr> ranges;
  for (const char* text : texts) {
    std::string why;
    ranges.push_back(*limit::parseCidr(text, why));
  }
  return TrustedProxies(std::move(ranges));
}

TEST(TrustedProxies, FindsTheClientInXForwardedFor) {
  const TrustedProxies trusted = proxies({"10.0.0.0/8", "192.168.0.0/16", "127.0.0.1", "fd00::/8"});
  const struct {
    const char* peer;
    std::vector<std::string_view> forwardedFor;
    const char* client;
  } cases[] = {
      // A peer that is not trusted is the client, whatever it claims.
      {"203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},
      {"11.0.0.1", {"198.51.100.1"}, "11.0.0.1"},
      {"2001:db8::1", {"198.51.100.1"}, "2001:db8::1"},
      // A trusted peer: the right-most address that is not trusted.
      {"10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1", {"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
      {"10.0.0.1", {"198.51.100.1, 203.0.113.9, 10.0.0.7, 192.168.3.4"}, "203.0.113.9"},
      {"10.0.0.1", {"203.0.113.9,10.0.0.7,10.0.0.8,10.0.0.9"}, "203.0.113.9"},
      {"10.0.0.1", {"\t198.51.100.1 ,  203.0.113.9\t, 10.0.0.2 "}, "203.0.113.9"},
      // Every address trusted: the left-most.
      {"10.0.0.1", {"10.0.0.9, 192.168.1.1"}, "10.0.0.9"},
      {"10.0.0.1", {"127.0.0.1"}, "127.0.0.1"},
      // Nothing there: the peer.
      {"10.0.0.1", {}, "10.0.0.1"},
      {"10.0.0.1", {""}, "10.0.0.1"},
      {"10.0.0.1", {" , ,\t"}, "10.0.0.1"},
      {"10.0.0.1", {"", ""}, "10.0.0.1"},
      // Empty entries do not stop the walk.
      {"10.0.0.1", {"198.51.100.1,, 10.0.0.3,"}, "198.51.100.1"},
      // An entry that is not an address stops the walk at the address to its right.
      {"10.0.0.1", {"198.51.100.1, bogus, 10.0.0.5"}, "10.0.0.5"},
      {"10.0.0.1", {"bogus, 10.0.0.5, 192.168.0.2"}, "10.0.0.5"},
      {"10.0.0.1", {"198.51.100.1, bogus"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1, 203.0.113.9:443"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1, unknown"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1, [2001:db8::5]:80"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1, [203.0.113.9]"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1, fe80::1%eth0"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1, 203.0.113.9 10.0.0.5"}, "10.0.0.1"},
      // Several header lines are one list, in order.
      {"10.0.0.1", {"198.51.100.1, 10.0.0.2", "203.0.113.9"}, "203.0.113.9"},
      {"10.0.0.1", {"198.51.100.1", "10.0.0.3, 192.168.0.1"}, "198.51.100.1"},
      {"10.0.0.1", {"198.51.100.1", "10.0.0.3", ""}, "198.51.100.1"},
      {"10.0.0.1", {"10.0.0.4", "bogus", "10.0.0.3"}, "10.0.0.3"},
      {"10.0.0.1", {"10.0.0.4", "10.0.0.3"}, "10.0.0.4"},
      // IPv6, plain and in brackets, and IPv4-mapped peers and entries.
      {"fd00::1", {"2001:db8::5"}, "2001:db8::5"},
      {"fd00::1", {"[2001:db8::5]"}, "2001:db8::5"},
      {"fd00::1", {"2001:db8::5, fd12::1, [fd00::3]"}, "2001:db8::5"},
      {"10.0.0.1", {"198.51.100.1, ::ffff:10.2.3.4"}, "198.51.100.1"},
      {"::ffff:10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"::ffff:203.0.113.5", {"198.51.100.1"}, "::ffff:203.0.113.5"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep the header lines apart in a failure message, so two empty lines show as [][]
    // and no line at all as nothing.
    for (std::string_view value : c.forwardedFor) shown += "[" + std::string(value) + "]";
    EXPECT_EQ(trusted.clientAddress(ip::make_address(c.peer), c.forwardedFor),
              ip::make_address(c.client))
        << c.peer << " " << shown;
  }
}

TEST(TrustedProxies, TrustingNobodyKeepsThePeer) {
  // Without ranges nothing is trusted, not even loopback, so the header has no effect.
  const TrustedProxies nobody;
  const std::vector<std::string_view> forwardedFor = {"198.51.100.1"};
  for (const char* peer : {"10.0.0.1", "127.0.0.1", "::1"}) {
    EXPECT_EQ(nobody.clientAddress(ip::make_address(peer), forwardedFor), ip::make_address(peer));
  }
}

// ---------------------------------------------------------------------------
// The rate limit option

TEST(RateLimit, ReadsRateAndBurst) {
  // Rates are kept per second, so 30/m becomes 30 / 60 = 0.5, and a rate without a unit is taken
  // as per second. Leading zeros do not mean octal: 010 is a burst of 10. The last three rows sit
  // on the bounds, 0.001 and 1,000,000 per second.
  const struct {
    const char* text;
    double perSecond;
    unsigned burst;
  } cases[] = {
      {"5/s,20", 5, 20},
      {"30/m,10", 0.5, 10},
      {"5,20", 5, 20},
      {"0.5/s,1", 0.5, 1},
      {"0.5,3", 0.5, 3},
      {"1/m,1", 1.0 / 60, 1},
      {"2.25/s,7", 2.25, 7},
      {"007/s,010", 7, 10},
      {"0.001/s,1", 0.001, 1},
      {"0.06/m,1", 0.001, 1},
      {"1000000/s,1000000", 1e6, 1'000'000},
  };
  for (const auto& c : cases) {
    std::string why;
    const std::optional<RateLimit> limit = limit::parseRateLimit(c.text, why);
    ASSERT_TRUE(limit) << c.text << ": " << why;
    // Allows for the rounding of a division by 60, which an exact comparison might not.
    EXPECT_DOUBLE_EQ(limit->perSecond, c.perSecond) << c.text;
    EXPECT_EQ(limit->burst, c.burst) << c.text;
  }
}

// Bounds apply after conversion to seconds: 60000001/m is just over 1,000,000/s, and 0.05/m is
// about 0.00083/s, below the lower bound. A text without a usable burst is blamed on the burst
// even when the rate is missing too.
TEST(RateLimit, RefusesMalformedAndAbsurdLimits) {
  const struct {
    const char* text;
    const char* whyMentions;
  } cases[] = {
      {"5", "burst"},
      {"5/s", "burst"},
      {"", "burst"},
      {"5/s,", "burst"},
      {"5/s,0", "burst"},
      {"5/s,-2", "burst"},
      {"5/s,2.5", "burst"},
      {"5/s,20,3", "burst"},
      {"5/s, 20", "burst"},
      {"5/s,1000001", "burst"},
      {"5/s,99999999999999999999", "burst"},
      {"0/s,1", "zero"},
      {"0.0,1", "zero"},
      {"5/h,3", "unit"},
      {"5/S,3", "unit"},
      {"5/,3", "unit"},
      {"5/s/s,3", "unit"},
      {"5 /s,3", "number"},
      {"-1/s,2", "number"},
      {"+1/s,2", "number"},
      {",5", "number"},
      {"/s,5", "number"},
      {"abc,5", "number"},
      {" 5/s,20", "number"},
      {".5/s,1", "number"},
      {"5./s,1", "number"},
      {"1e3/s,2", "number"},
      {"inf/s,1", "number"},
      {"nan,1", "number"},
      {"0x10/s,1", "number"},
      {"1000001/s,1", "1000000/s"},
      {"60000001/m,1", "1000000/s"},
      {"99999999999999999999999/s,1", "1000000/s"},
      {"0.0009/s,1", "0.001/s"},
      {"0.05/m,1", "0.001/s"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(limit::parseRateLimit(c.text, why)) << c.text;
    EXPECT_NE(why.find(c.whyMentions), std::string::npos) << c.text << ": " << why;
  }
  // A number past what a double holds is refused by the bounds, not misread.
  std::string why;
  // 400 nines exceed the largest double, about 1.8e308.
  EXPECT_FALSE(limit::parseRateLimit(std::string(400, '9') + "/s,1", why));
  // This rate is 1e-401, smaller than any positive double can be, so it would round to zero.
  EXPECT_FALSE(limit::parseRateLimit("0." + std::string(400, '0') + "1/s,1", why));
}

// ---------------------------------------------------------------------------
// The limiter

TEST(CreateLimiter, AllowsUpToTheBurstAtOnce) {
  // Every take happens at kStart, so nothing refills and exactly the first burst takes pass. With
  // {1, 3} and 4 takes, numbers 0 to 2 are allowed and number 3 is refused.
  const struct {
    RateLimit limit;
    unsigned takes;
  } cases[] = {
      {{1, 1}, 1},    {{1, 1}, 2},         {{1, 3}, 2},     {{1, 3}, 3},
      {{1, 3}, 4},    {{0.5, 20}, 19},     {{0.5, 20}, 20}, {{0.5, 20}, 25},
      {{1000, 5}, 6}, {{1e6, 1000}, 1001}, {{0.001, 2}, 3},
  };
  for (const auto& c : cases) {
    CreateLimiter limiter(c.limit);
    const ClientKey client = keyOf("198.51.100.1");
    for (unsigned i = 0; i < c.takes; ++i) {
      EXPECT_EQ(limiter.take(client, kStart).allowed, i < c.limit.burst)
          << c.limit.perSecond << "/s burst " << c.limit.burst << ", take " << i;
    }
  }
}

// Only whole tokens can be spent: at 10 per second, 450ms bring 4.5 tokens and allow 4 takes.
// Waiting longer than a full refill brings no more than the burst, so an hour at {1, 3} allows 3.
TEST(CreateLimiter, RefillsAtTheRateUpToTheBurst) {
  const struct {
    RateLimit limit;
    Clock::duration wait;  // after the burst is spent
    unsigned allowed;
  } cases[] = {
      {{1, 3}, 999ms, 0},      {{1, 3}, 1s, 1},         {{1, 3}, 2500ms, 2},
      {{1, 3}, 3s, 3},         {{1, 3}, 1h, 3},         {{0.5, 1}, 1999ms, 0},
      {{0.5, 1}, 2s, 1},       {{0.5, 1}, 1h, 1},       {{10, 5}, 99ms, 0},
      {{10, 5}, 100ms, 1},     {{10, 5}, 450ms, 4},     {{10, 5}, 10s, 5},
      {{1.0 / 60, 2}, 59s, 0}, {{1.0 / 60, 2}, 60s, 1}, {{1.0 / 60, 2}, 120s, 2},
      {{1e6, 10}, 3us, 3},
  };
  for (const auto& c : cases) {
    CreateLimiter limiter(c.limit);
    const ClientKey client = keyOf("2001:db8::1");
    // Empties the bucket first, so that whatever is allowed later comes from the refill alone.
    for (unsigned i = 0; i < c.limit.burst; ++i) ASSERT_TRUE(limiter.take(client, kStart).allowed);
    const Clock::time_point later = kStart + c.wait;
    // Runs to the burst inclusive, one take more than a full bucket holds, so that a missing cap
    // shows.
    for (unsigned i = 0; i <= c.limit.burst; ++i) {
      EXPECT_EQ(limiter.take(client, later).allowed, i < c.allowed)
          << c.limit.perSecond << "/s burst " << c.limit.burst << " after "
          << std::chrono::duration<double>(c.wait).count() << "s, take " << i;
    }
  }
}

TEST(CreateLimiter, RefusedTakesSpendNothing) {
  CreateLimiter limiter({1, 1});
  const ClientKey client = keyOf("198.51.100.1");
  ASSERT_TRUE(limiter.take(client, kStart).allowed);
  // Nine refusals between 100ms and 900ms. If one of them cost a token or restarted the refill,
  // the take at 1s would be refused as well.
  for (auto t = 100ms; t < 1s; t += 100ms) EXPECT_FALSE(limiter.take(client, kStart + t).allowed);
  EXPECT_TRUE(limiter.take(client, kStart + 1s).allowed);
}

// The wait is the missing part of a token divided by the rate, rounded up. For {0.1, 4} after 3s
// the bucket holds 0.3 tokens, so 0.7 / 0.1 = 7 seconds are left. Rounding up makes even a wait of
// one microsecond 1, so a refusal never says 0.
TEST(CreateLimiter, RetryAfterIsTheWholeSecondsUntilAToken) {
  const struct {
    RateLimit limit;
    Clock::duration elapsed;  // after the burst is spent
    unsigned retryAfter;
  } cases[] = {
      {{1, 1}, 0s, 1},
      {{1, 1}, 500ms, 1},
      {{0.5, 1}, 0s, 2},
      {{0.5, 1}, 999ms, 2},
      {{0.5, 1}, 1s, 1},
      {{0.5, 1}, 1500ms, 1},
      {{0.1, 1}, 0s, 10},
      {{0.1, 4}, 3s, 7},
      {{10, 2}, 0s, 1},
      {{1e6, 1}, 0s, 1},
      {{1.0 / 60, 1}, 0s, 60},
      {{1.0 / 60, 3}, 0s, 60},
      {{1.0 / 60, 1}, 59500ms, 1},
      {{0.001, 1}, 0s, 1000},
  };
  for (const auto& c : cases) {
    CreateLimiter limiter(c.limit);
    const ClientKey client = keyOf("198.51.100.1");
    for (unsigned i = 0; i < c.limit.burst; ++i) ASSERT_TRUE(limiter.take(client, kStart).allowed);
    const Clock::time_point asked = kStart + c.elapsed;
    const CreateLimiter::Decision refused = limiter.take(client, asked);
    const std::string row = std::to_string(c.limit.perSecond) + "/s burst " +
                            std::to_string(c.limit.burst) + " after " +
                            std::to_string(std::chrono::duration<double>(c.elapsed).count()) + "s";
    // The wait is only worth checking on a refusal, so the test stops otherwise.
    ASSERT_FALSE(refused.allowed) << row;
    EXPECT_EQ(refused.retryAfterSeconds, c.retryAfter) << row;
    // A second short of it is still too early; it is enough.
    const std::chrono::seconds retry(refused.retryAfterSeconds);
    // With a wait of 1s the earlier probe would fall on the moment already asked about, so it is
    // left out.
    if (retry > 1s) {
      EXPECT_FALSE(limiter.take(client, asked + retry - 1s).allowed) << row;
    }
    // Works after the probe above because a refused take spends nothing.
    const CreateLimiter::Decision again = limiter.take(client, asked + retry);
    EXPECT_TRUE(again.allowed) << row;
    EXPECT_EQ(again.retryAfterSeconds, 0u) << row;
  }
}

// Same pairs as for the keys, now seen through the buckets. With a burst of 1, the second address
// is refused exactly when it shares the bucket the first one has emptied.
TEST(CreateLimiter, GivesEachClientItsOwnBucket) {
  for (const auto& pair : kKeyPairs) {
    CreateLimiter limiter({1, 1});
    ASSERT_TRUE(limiter.take(keyOf(pair.first), kStart).allowed);
    EXPECT_EQ(limiter.take(keyOf(pair.second), kStart).allowed, !pair.same)
        << pair.first << " then " << pair.second;
    // The first bucket must still be empty after the second address has been served.
    EXPECT_FALSE(limiter.take(keyOf(pair.first), kStart).allowed) << pair.first;
  }
}

TEST(CreateLimiter, KeepsTheBoundAskedForOrJustUnder) {
  // Mixes small bounds, powers of two, their neighbours and odd sizes, as dividing a bound among
  // shards can leave a remainder.
  for (const std::size_t asked : {1, 2, 8, 511, 512, 1000, 1001, 4096, 65536, 100000, 1000003}) {
    const CreateLimiter limiter({1, 1}, asked);
    EXPECT_LE(limiter.maxBuckets(), asked);
    // At most one bucket short per shard.
    EXPECT_GT(limiter.maxBuckets() + 64, asked);
  }
  // Leaving the second argument out must give the documented constant, unreduced.
  EXPECT_EQ(CreateLimiter({1, 1}).maxBuckets(), CreateLimiter::kDefaultMaxBuckets);
}

// The constructor keeps the same bounds as the option text, so limits built in code cannot slip
// past them: 0.0005 is below 0.001 per second, and 1'000'001 is one over the largest burst.
TEST(CreateLimiter, RefusesLimitsOutOfBounds) {
  const RateLimit cases[] = {{0, 1}, {-1, 1}, {0.0005, 1}, {2e6, 1}, {1, 0}, {1, 1'000'001}};
  for (const RateLimit& limit : cases) {
    // The braces matter: as a statement, CreateLimiter(limit) would declare a variable named
    // limit.
    EXPECT_THROW(CreateLimiter{limit}, std::invalid_argument)
        << limit.perSecond << "/s burst " << limit.burst;
  }
  EXPECT_THROW(CreateLimiter({1, 1}, 0), std::invalid_argument);
}

// All takes carry the same time, so no bucket refills, and an allowed take can only mean that the
// client has a new bucket. That makes being allowed or refused a test of whether a client is still
// in the table.
TEST(CreateLimiter, GivesUpTheLeastRecentlyUsedBucketWhenFull) {
  // Small enough to be one shard, so the order is exact.
  CreateLimiter limiter({1, 1}, 8);
  ASSERT_EQ(limiter.maxBuckets(), 8u);
  const ClientKey kept = keyOf("198.51.100.1");
  ASSERT_TRUE(limiter.take(kept, kStart).allowed);

  constexpr std::uint32_t kFlood = 10000;
  for (std::uint32_t i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(limiter.take(floodKey(i), kStart).allowed) << i;
    ASSERT_LE(limiter.size(), 8u);
    // Seen again among every 4 new clients: never the least recent of 8.
    if (i % 4 == 3) {
      // A refused take has to count as use too, or kept would grow old and be given up.
      ASSERT_FALSE(limiter.take(kept, kStart).allowed) << i;
    }
  }
  EXPECT_EQ(limiter.size(), 8u);
  // In the table: `kept` and the 7 latest clients, whose buckets are empty.
  for (std::uint32_t i = kFlood - 7; i < kFlood; ++i) {
    // The loop above ended with i = 9999, where kept was taken last, so the 8 places hold kept and
    // the clients 9993 to 9999.
    EXPECT_FALSE(limiter.take(floodKey(i), kStart).allowed) << i;
  }
  EXPECT_FALSE(limiter.take(kept, kStart).allowed);
  // Given up, so full again.
  EXPECT_TRUE(limiter.take(floodKey(kFlood - 8), kStart).allowed);
  EXPECT_TRUE(limiter.take(floodKey(0), kStart).allowed);
}

TEST(CreateLimiter, StaysWithinItsBoundAcrossShards) {
  // The burst of 2 lets the last check tell a kept bucket, which is empty, from a new one, which
  // would allow a take.
  CreateLimiter limiter({1, 2}, 4096);
  ASSERT_EQ(limiter.maxBuckets(), 4096u);
  const ClientKey kept = keyOf("198.51.100.1");
  for (std::uint32_t i = 0; i < 100000; ++i) {
    limiter.take(floodKey(i), kStart);
    // At most 16 new clients come between two uses of kept, few enough for it to stay in its
    // shard.
    if (i % 16 == 0) limiter.take(kept, kStart);
    if (i % 100 == 0) {
      ASSERT_LE(limiter.size(), 4096u) << i;
    }
  }
  // Every shard has seen far more clients than it holds.
  EXPECT_EQ(limiter.size(), 4096u);
  // `kept` spent its two tokens long ago and stayed recent enough to be kept.
  EXPECT_FALSE(limiter.take(kept, kStart).allowed);
}

TEST(CreateLimiter, RefilledBucketsLeaveTheTable) {
  CreateLimiter limiter({1, 2}, 8);
  // Each client spends one of its two tokens, so at 1 per second these buckets are full again by
  // kStart + 1s.
  for (std::uint32_t i = 0; i < 8; ++i) limiter.take(floodKey(i), kStart);
  ASSERT_EQ(limiter.size(), 8u);
  // One client still refilling at this time, the others full again.
  const ClientKey recent = keyOf("198.51.100.1");
  limiter.take(recent, kStart + 1s);
  // The second take empties the bucket, so one second later it holds 1 of 2 tokens and is not yet
  // full.
  limiter.take(recent, kStart + 1s);
  // Leaves the limiter up to ten takes to clear out the refilled buckets. This client empties its
  // own bucket on the way, so it stays in the table.
  for (int i = 0; i < 10; ++i) limiter.take(keyOf("198.51.100.2"), kStart + 2s);
  // Only the two clients still refilling are left. Dropping a full bucket loses nothing, since a
  // client without one starts full.
  EXPECT_EQ(limiter.size(), 2u);
  // Exactly one token shows that this bucket outlived the clearing; a new one would have allowed
  // both takes.
  EXPECT_TRUE(limiter.take(recent, kStart + 2s).allowed);
  EXPECT_FALSE(limiter.take(recent, kStart + 2s).allowed);
}

// Eight threads make 160,000 takes on 300 clients at one fixed time. Nothing refills, so each
// client must be allowed exactly 5 times in total, however the threads interleave; a lost update
// would allow more.
TEST(CreateLimiter, CountsEveryTokenOnceUnderManyThreads) {
  constexpr unsigned kThreads = 8;
  constexpr std::uint32_t kClients = 300;
  constexpr unsigned kBurst = 5;
  CreateLimiter limiter({1, kBurst});
  std::array<std::atomic<unsigned>, kClients> allowed{};
  std::atomic<bool> badRetry{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are starting; the rest is
    // shared by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 20000; ++i) {
        // 7 and 300 have no common factor, so each thread reaches every client, at least 66 times
        // each. The shift by t * 31 starts the threads at different clients.
        const std::uint32_t client = (i * 7 + t * 31) % kClients;
        const CreateLimiter::Decision decision = limiter.take(floodKey(client), kStart);
        if (decision.allowed) {
          // Relaxed order is enough for a plain count; joining the threads makes the final values
          // visible to the checks.
          allowed[client].fetch_add(1, std::memory_order_relaxed);
        } else if (decision.retryAfterSeconds != 1) {
          // At 1 token per second an empty bucket is a full second from its next token, so every
          // refusal must say 1. The flag is checked later, outside the workers.
          badRetry = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::uint32_t client = 0; client < kClients; ++client) {
    EXPECT_EQ(allowed[client].load(), kBurst) << client;
  }
  EXPECT_FALSE(badRetry);
  // All 300 buckets are empty and below the default bound, so none may have been dropped or
  // doubled.
  EXPECT_EQ(limiter.size(), kClients);
}

// 5000 clients compete for 1024 buckets, so buckets are given up and made again throughout while
// another thread keeps asking for the size.
TEST(CreateLimiter, EvictsSafelyUnderManyThreads) {
  constexpr unsigned kThreads = 8;
  CreateLimiter limiter({10, 3}, 1024);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> largest{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::size_t size = limiter.size();
      // Needs no compare-and-swap, because only this thread writes the value.
      if (size > largest.load()) largest = size;
    }
  });
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread's own clock, running on at its own pace over clients that
      // every thread uses, far more of them than the table holds.
      Clock::time_point now = kStart;
      for (std::uint32_t i = 0; i < 30000; ++i) {
        limiter.take(floodKey((i * 13 + t * 1009) % 5000), now);
        // The first thread's clock covers 300ms in all and the eighth's 2.4s, so the limiter is
        // handed times that jump back and forth between threads.
        now += std::chrono::microseconds(10 * (t + 1));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Set after the workers are joined, so the reader watches the whole run. It then has to be
  // joined before its result is checked.
  done = true;
  reader.join();
  EXPECT_LE(largest.load(), limiter.maxBuckets());
  EXPECT_LE(limiter.size(), limiter.maxBuckets());
  // Still one whole bucket for a client never seen.
  const ClientKey fresh = keyOf("198.51.100.1");
  // kStart now lies behind times the limiter has already seen, and a new client must still get its
  // full burst of 3 and no more.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.take(fresh, kStart).allowed);
  EXPECT_FALSE(limiter.take(fresh, kStart).allowed);
}

}  // namespace
