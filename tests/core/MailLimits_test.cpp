/*
 * Checks MailLimits, which decides through admit(address) whether an incoming mail is stored: each
 * address may send kSenderBurst mails at once and then one more per kSenderIntervalMs, all
 * addresses together share kTotalBurst refilled one per kTotalIntervalMs, and nothing is stored
 * while free space is below kFreeFloorBytes. Time and free space come from the two callbacks given
 * to the constructor, so the fixture advances now by hand and sets freeBytes directly. The tests
 * also bound the table of tracked addresses and the rate of free-space queries, and check that a
 * disk shortage is reported once through takeLowDiskNews.
 */
#include "core/MailLimits.h"

#include <gtest/gtest.h>

#include <cstdint>

using std::chrono::milliseconds;
using Verdict = MailLimits::Verdict;

namespace {

class MailLimitsTest : public testing::Test {
protected:
    // Stores count mails from address at the current time; how many were stored.
    int offer(std::uint32_t address, int count)
    {
        int stored = 0;
        for (int i = 0; i < count; ++i)
            stored += limits.admit(address) == Verdict::Store ? 1 : 0;
        return stored;
    }

    milliseconds now{1'000'000};
    // -1 stands for a free space that cannot be read; the "unknown" row shows that this still
    // stores.
    std::int64_t freeBytes = -1;
    // Counts every query of free space, for the flood test's once-a-second check.
    int freeAsked = 0;
    MailLimits limits{[this] {
                          ++freeAsked;
                          return freeBytes;
                      },
                      [this] { return now; }};
};

TEST_F(MailLimitsTest, APersonsBurstAndOneMailASecondAreAlwaysStored)
{
    EXPECT_EQ(offer(1, MailLimits::kSenderBurst), MailLimits::kSenderBurst);
    EXPECT_EQ(limits.admit(1), Verdict::OverSender) << "the burst is spent";
    // After the burst exactly one mail per interval is stored, 120 times in a row, and the next
    // one without waiting is refused.
    for (int second = 0; second < 120; ++second) {
        now += milliseconds(MailLimits::kSenderIntervalMs);
        ASSERT_EQ(limits.admit(1), Verdict::Store) << "second " << second;
    }
    EXPECT_EQ(limits.admit(1), Verdict::OverSender);
    // kSenderBurst quiet intervals refill the full burst but no more: of kSenderBurst + 10
    // offered, only the burst is stored.
    now += milliseconds(MailLimits::kSenderIntervalMs * MailLimits::kSenderBurst);
    EXPECT_EQ(offer(1, MailLimits::kSenderBurst + 10), MailLimits::kSenderBurst)
        << "a quiet address has its burst back";
}

TEST_F(MailLimitsTest, OneFloodingAddressTakesNothingFromAnother)
{
    EXPECT_EQ(offer(1, 10'000), MailLimits::kSenderBurst);
    EXPECT_EQ(offer(2, MailLimits::kSenderBurst), MailLimits::kSenderBurst);
}

TEST_F(MailLimitsTest, ManyAddressesTogetherMeetTheTotalLimit)
{
    int stored = 0;
    std::uint32_t address = 1;
    // Each new address adds up to its own burst until the shared total is spent; the last address
    // may have been only partly stored.
    for (; stored < MailLimits::kTotalBurst; ++address)
        stored += offer(address, MailLimits::kSenderBurst);
    EXPECT_EQ(stored, MailLimits::kTotalBurst);
    EXPECT_EQ(limits.admit(address), Verdict::OverTotal) << "a fresh address is over the total too";
    // A refused mail takes nothing from its sender's own share.
    now += milliseconds(MailLimits::kTotalIntervalMs);
    // One total interval refills one shared slot, so this address stores a mail and the next one
    // is still over the total.
    EXPECT_EQ(limits.admit(address), Verdict::Store);
    EXPECT_EQ(limits.admit(address + 1), Verdict::OverTotal);
    // The total refills at its own pace, one mail per interval.
    now += milliseconds(MailLimits::kTotalIntervalMs * 10);
    // Ten intervals refill ten shared slots; a fresh address offering 20 stores 10, so the total
    // binds here and not the address's own burst.
    EXPECT_EQ(offer(address + 2, 20), 10);
}

TEST_F(MailLimitsTest, TheTableOfAddressesStaysBounded)
{
    // More forged addresses than the table holds, each sending one mail, with
    // time to refill the total between them.
    for (std::uint32_t address = 1; address <= MailLimits::kTableSize + 100; ++address) {
        now += milliseconds(MailLimits::kTotalIntervalMs);
        limits.admit(address);
    }
    // Even after kTableSize + 100 distinct addresses, no more than kTableSize entries are held.
    EXPECT_LE(limits.trackedAddresses(), MailLimits::kTableSize);
    // Once their buckets have refilled, their entries make room again.
    now += milliseconds(MailLimits::kSenderIntervalMs * MailLimits::kSenderBurst);
    EXPECT_EQ(limits.admit(0xfffffffe), Verdict::Store);
}

TEST_F(MailLimitsTest, NothingIsStoredBelowTheFreeSpaceFloorAndThatIsToldOnce)
{
    const struct {
        const char* name;
        std::int64_t free;
        Verdict verdict;
    } cases[] = {
        {"plenty", std::int64_t(10) << 30, Verdict::Store},
        {"just at the floor", MailLimits::kFreeFloorBytes, Verdict::Store},
        {"below the floor", MailLimits::kFreeFloorBytes - 1, Verdict::LowDisk},
        {"unknown", -1, Verdict::Store},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freeBytes = c.free;
        // Each step waits kFreeSpaceCheckMs so that the new freeBytes is actually read instead of
        // an earlier reading being reused.
        now += milliseconds(MailLimits::kFreeSpaceCheckMs);
        EXPECT_EQ(limits.admit(7), c.verdict);
    }

    freeBytes = 0;
    now += milliseconds(MailLimits::kFreeSpaceCheckMs);
    EXPECT_EQ(limits.admit(7), Verdict::LowDisk);
    // The first LowDisk of a shortage is news and a repeat is not; after a Store clears the
    // shortage, the next LowDisk is news again.
    EXPECT_TRUE(limits.takeLowDiskNews());
    EXPECT_EQ(limits.admit(7), Verdict::LowDisk);
    EXPECT_FALSE(limits.takeLowDiskNews()) << "told once";
    freeBytes = std::int64_t(1) << 30;
    now += milliseconds(MailLimits::kFreeSpaceCheckMs);
    EXPECT_EQ(limits.admit(7), Verdict::Store);
    freeBytes = 0;
    now += milliseconds(MailLimits::kFreeSpaceCheckMs);
    EXPECT_EQ(limits.admit(7), Verdict::LowDisk);
    EXPECT_TRUE(limits.takeLowDiskNews()) << "a new shortage is news again";
}

TEST_F(MailLimitsTest, AFloodAsksForTheFreeSpaceOnceASecond)
{
    freeBytes = std::int64_t(1) << 30;
    // 2000 admits 1 ms apart, from distinct addresses, query free space only twice.
    for (int i = 0; i < 2000; ++i) {
        now += milliseconds(1);
        limits.admit(static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(freeAsked, 2);
}

} // namespace
