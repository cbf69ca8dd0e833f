// The client-bytes budget: what accounts charge to it, its two ceilings, and
// storage counted through the allocator, without a socket.
#include "http/budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::size_t kKiB = 1024;
constexpr long kSignedKiB = 1024;

// Two accounts with allowances of 8 KiB on a budget of 100 KiB, of which
// growth may take 75 KiB (allowances included), stepped through a table:
// each step adds or removes bytes on one of them and says what the budget and
// the account show afterwards.
TEST(ByteBudget, AccountsChargeWhatGoesBeyondTheirAllowance) {
  http::ByteBudget budget(100 * kKiB);
  http::Account first;
  http::Account second;
  ASSERT_TRUE(first.open(budget, 8 * kKiB));
  ASSERT_TRUE(second.open(budget, 8 * kKiB));
  EXPECT_EQ(budget.allowances(), 16 * kKiB);
  const struct {
    const char* name;
    http::Account* account;
    long change;  // bytes added (> 0) or removed (< 0)
    bool refused;
    bool hopeless;
    std::size_t used;  // by the budget afterwards
    std::size_t held;  // by the account afterwards
  } steps[] = {
      {"another account grows", &second, 20 * kSignedKiB, false, false, 28 * kKiB, 20 * kKiB},
      {"within the allowance: nothing more", &first, 6 * kSignedKiB, false, false, 28 * kKiB,
       6 * kKiB},
      {"past it: the part beyond", &first, 4 * kSignedKiB, false, false, 30 * kKiB, 10 * kKiB},
      {"growth up to its ceiling", &first, 45 * kSignedKiB, false, false, 75 * kKiB, 55 * kKiB},
      {"one byte past it waits for the other", &first, 1, true, false, 75 * kKiB, 55 * kKiB},
      {"back under the allowance", &first, -51 * kSignedKiB, false, false, 28 * kKiB, 4 * kKiB},
      {"more than growth could ever take", &first, 70 * kSignedKiB, true, true, 28 * kKiB,
       4 * kKiB},
      {"what would fit once the other gives back", &first, 63 * kSignedKiB, true, false, 28 * kKiB,
       4 * kKiB},
      {"the other gives back", &second, -20 * kSignedKiB, false, false, 16 * kKiB, 0},
      {"and now it fits", &first, 63 * kSignedKiB, false, false, 75 * kKiB, 67 * kKiB},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    bool refused = false;
    bool hopeless = false;
    if (s.change > 0) {
      try {
        s.account->add(static_cast<std::size_t>(s.change));
      } catch (const http::BudgetExhausted& e) {
        refused = true;
        hopeless = e.hopeless;
      }
    } else {
      s.account->remove(static_cast<std::size_t>(-s.change));
    }
    EXPECT_EQ(refused, s.refused);
    EXPECT_EQ(hopeless, s.hopeless);
    EXPECT_EQ(budget.used(), s.used);
    EXPECT_EQ(s.account->held(), s.held);
  }
  EXPECT_EQ(budget.peak(), 75 * kKiB);
  first.remove(first.held());
  first.close();
  second.close();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.allowances(), 0u);
}

// Allowances may fill the whole budget, growth only three quarters of it.
TEST(ByteBudget, AllowancesMayTakeWhatGrowthMayNot) {
  http::ByteBudget budget(100 * kKiB);
  std::vector<std::unique_ptr<http::Account>> accounts;
  for (int i = 0; i < 12; ++i) {
    accounts.push_back(std::make_unique<http::Account>());
    ASSERT_TRUE(accounts.back()->open(budget, 8 * kKiB)) << i;
  }
  EXPECT_EQ(budget.used(), 96 * kKiB);
  http::Account last;
  EXPECT_FALSE(last.open(budget, 8 * kKiB));
  EXPECT_THROW(accounts[0]->add(9 * kKiB), http::BudgetExhausted);
  accounts.pop_back();
  EXPECT_TRUE(last.open(budget, 8 * kKiB));
  EXPECT_EQ(budget.used(), 96 * kKiB);
}

// Containers count their storage on the account through the allocator; one
// that cannot grow throws and stays as it was.
TEST(CountedStorage, FollowsTheContainersAndRefusesWithoutChange) {
  http::ByteBudget budget(400 * kKiB);
  http::Account account;
  ASSERT_TRUE(account.open(budget, 8 * kKiB));
  {
    http::CountedBytes text{http::Counted<char>(&account)};
    text.assign(100 * kKiB, 'x');
    EXPECT_EQ(account.held(), text.capacity() + 1);
    // The allowance, and what goes beyond it.
    EXPECT_EQ(budget.used(), text.capacity() + 1);
    const std::size_t before = text.capacity();
    EXPECT_THROW(text.append(400 * kKiB, 'y'), http::BudgetExhausted);
    EXPECT_EQ(text.size(), 100 * kKiB);
    EXPECT_EQ(text.capacity(), before);
    EXPECT_EQ(text.find('y'), std::string::npos);
    std::vector<int, http::Counted<int>> numbers{http::Counted<int>(&account)};
    numbers.resize(1000);
    EXPECT_EQ(account.held(), text.capacity() + 1 + 1000 * sizeof(int));
  }
  EXPECT_EQ(account.held(), 0u);
  EXPECT_EQ(budget.used(), 8 * kKiB);
  // Storage made outside a server counts nowhere.
  http::CountedBytes free(200 * kKiB, 'z');
  EXPECT_EQ(budget.used(), 8 * kKiB);
}

}  // namespace
