#include "internal/budget/held_bytes.h"

#include <gtest/gtest.h>

#include <thread>

namespace vornal::budget {
namespace {

constexpr size_t kMiB = 1024 * 1024;

TEST(HeldBytes, ChargesFitTheOwnersTheConnectionsAndTheTotal) {
  // Owner share 64 MiB, connection share 32 MiB, floor 4 MiB.
  HeldBytes budget({.total = 256 * kMiB});
  HeldCharge a(budget, "account a", "c1");
  HeldCharge a2(budget, "account a", "c1");
  HeldCharge a3(budget, "account a", "c2");
  // A first charge fits however large; the connection's share binds the next one.
  EXPECT_TRUE(a.TryResize(40 * kMiB));
  EXPECT_FALSE(a2.TryResize(1 * kMiB));
  // Another connection of the same owner: the owner's share binds.
  EXPECT_TRUE(a3.TryResize(24 * kMiB));
  EXPECT_FALSE(a3.TryResize(25 * kMiB));
  EXPECT_EQ(budget.HeldBy("account a"), 64 * kMiB);
  // Shrinking always fits, and frees room for the others.
  EXPECT_TRUE(a.TryResize(10 * kMiB));
  EXPECT_TRUE(a2.TryResize(1 * kMiB));
  EXPECT_EQ(budget.held(), 35 * kMiB);

  // Other owners fill the total; one holding less than the floor still gets its bytes.
  HeldCharge b(budget, "account b", "c3"), c(budget, "account c", "c4"),
      d(budget, "account d", "c5");
  EXPECT_TRUE(b.TryResize(64 * kMiB));
  EXPECT_TRUE(c.TryResize(64 * kMiB));
  EXPECT_TRUE(d.TryResize(64 * kMiB));
  HeldCharge e(budget, "account e", "c6");
  EXPECT_FALSE(e.TryResize(32 * kMiB));
  EXPECT_TRUE(e.TryResize(2 * kMiB));
}

TEST(HeldBytes, AWaitEndsWhenBytesComeFreeAndMovesWithItsOwner) {
  // Owner share 32 MiB, connection share 16 MiB.
  HeldBytes budget({.total = 128 * kMiB});
  auto first = std::make_unique<HeldCharge>(budget, "address 127.0.0.2", "c1");
  ASSERT_TRUE(first->TryResize(16 * kMiB));
  HeldCharge second(budget, "address 127.0.0.2", "c2");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.reset();
  });
  EXPECT_TRUE(
      second.ResizeWithin(16 * kMiB, HeldCharge::Clock::now() + std::chrono::seconds(5), nullptr));
  release.join();
  EXPECT_FALSE(second.ResizeWithin(17 * kMiB, HeldCharge::Clock::now(), nullptr));
  EXPECT_FALSE(
      second.ResizeWithin(17 * kMiB, HeldCharge::Clock::time_point::max(), [] { return true; }));

  second.SetOwner(HeldOwnerOfAccount("u1"));
  EXPECT_EQ(budget.HeldBy("address 127.0.0.2"), 0u);
  EXPECT_EQ(budget.HeldBy("account u1"), 16 * kMiB);
  second.Add(8 * kMiB);
  EXPECT_FALSE(second.WaitWithinShares(HeldCharge::Clock::now(), nullptr));
  second.Release(8 * kMiB);
  EXPECT_TRUE(second.WaitWithinShares(HeldCharge::Clock::now(), nullptr));
}

TEST(HeldBytes, BytesCountedWhetherOrNotTheyFitSayWhetherTheyWouldHave) {
  // Owner share 32 MiB, connection share 16 MiB, floor 2 MiB.
  HeldBytes budget({.total = 128 * kMiB});
  HeldCharge a(budget, "address 127.0.0.2", "c1");
  a.Add(16 * kMiB);
  EXPECT_TRUE(a.Fits());
  a.Add(1);
  EXPECT_FALSE(a.Fits());
  // A growth waits for the bytes it adds, relative to what is held when it fits.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a.Release(4 * kMiB + 1);
  });
  EXPECT_TRUE(a.GrowWithin(4 * kMiB, HeldCharge::Clock::now() + std::chrono::seconds(5), nullptr));
  release.join();
  EXPECT_EQ(a.bytes(), 16 * kMiB);
  EXPECT_FALSE(a.GrowWithin(1, HeldCharge::Clock::now(), nullptr));
  EXPECT_EQ(a.bytes(), 16 * kMiB);

  // Past the total, an owner above the floor does not fit; one below it does.
  HeldCharge b(budget, "account b", "c2"), c(budget, "account c", "c3"),
      d(budget, "account d", "c4"), e(budget, "account e", "c5");
  b.Add(40 * kMiB);
  c.Add(40 * kMiB);
  d.Add(40 * kMiB);
  EXPECT_TRUE(e.GrowWithin(2 * kMiB, HeldCharge::Clock::now(), nullptr));
  EXPECT_TRUE(e.Fits());
  e.Add(1 * kMiB);
  EXPECT_FALSE(e.Fits());
}

TEST(HeldBytes, OwnersOfAddressesAreTheirShares) {
  EXPECT_EQ(HeldOwnerOfAddress("127.0.0.2:4242"), "address 127.0.0.2");
  EXPECT_EQ(HeldOwnerOfAddress("[2001:db8:1:2::7]:4242"), "address 2001:db8:1:2::/64");
  EXPECT_EQ(HeldOwnerOfAddress("10.0.0.1"), "address 10.0.0.1");
}

}  // namespace
}  // namespace vornal::budget
