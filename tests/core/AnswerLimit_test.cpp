#include "core/AnswerLimit.h"

#include <gtest/gtest.h>

#include <chrono>

using std::chrono::milliseconds;

namespace {

struct FakeClock {
    milliseconds now{100000};
    AnswerLimit::Clock clock()
    {
        return [this] { return now; };
    }
};

int answersWithin(AnswerLimit& limit, FakeClock& time, std::uint32_t addr, milliseconds span, milliseconds step)
{
    int answered = 0;
    for (milliseconds t{0}; t < span; t += step, time.now += step)
        answered += limit.allow(addr) ? 1 : 0;
    return answered;
}

} // namespace

TEST(AnswerLimit, AFloodFromOneAddressGetsTheBurstThenAFewASecond)
{
    FakeClock time;
    AnswerLimit limit(time.clock());
    // 1,000 asks a second for ten seconds: the burst of 4, then 4 a second.
    const int answered = answersWithin(limit, time, 0x0100007F, milliseconds(10000), milliseconds(1));
    EXPECT_GE(answered, 4 + 4 * 9);
    EXPECT_LE(answered, 4 + 4 * 10);
}

TEST(AnswerLimit, APeerThatAsksNowAndThenIsAlwaysAnswered)
{
    FakeClock time;
    AnswerLimit limit(time.clock());
    // A peer that starts, restarts at once, and starts again a while later;
    // several peers asking at the same moment each get their answer.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(limit.allow(0x0A000001));
    time.now += milliseconds(1000);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(limit.allow(0x0A000001));
    for (std::uint32_t peer = 2; peer < 200; ++peer)
        EXPECT_TRUE(limit.allow(0x0A000000 + peer)) << peer;
}

TEST(AnswerLimit, AddressesAreLimitedEachByItself)
{
    FakeClock time;
    AnswerLimit limit(time.clock());
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(limit.allow(1));
    EXPECT_FALSE(limit.allow(1));
    EXPECT_TRUE(limit.allow(2));
    time.now += milliseconds(250);
    EXPECT_TRUE(limit.allow(1));
    EXPECT_FALSE(limit.allow(1));
}

TEST(AnswerLimit, ForgedSourcesNeitherGrowTheTableNorFreeTheVictimsBudget)
{
    FakeClock time;
    AnswerLimit limit(time.clock(), 4, 4, 64);
    const std::uint32_t victim = 0xC0A80005;
    int victimAnswers = 0;
    // The victim's address between floods of fresh forged sources, 1 ms apart.
    for (std::uint32_t i = 0; i < 20000; ++i) {
        time.now += milliseconds(1);
        if (i % 8 == 0)
            victimAnswers += limit.allow(victim) ? 1 : 0;
        else
            limit.allow(0x01000000 + i);
        EXPECT_LE(limit.trackedAddresses(), 64);
    }
    // 20 seconds: the victim still gets no more than the burst and 4 a second.
    EXPECT_LE(victimAnswers, 4 + 4 * 20);
}

TEST(AnswerLimit, ATableFullOfBusyAddressesRefusesNewOnesUntilOneRefills)
{
    FakeClock time;
    AnswerLimit limit(time.clock(), 4, 4, 3);
    for (std::uint32_t a = 1; a <= 3; ++a)
        EXPECT_TRUE(limit.allow(a));
    EXPECT_FALSE(limit.allow(4));
    EXPECT_EQ(3, limit.trackedAddresses());
    // After one interval the three have refilled: they make room.
    time.now += milliseconds(250);
    EXPECT_TRUE(limit.allow(4));
    EXPECT_TRUE(limit.allow(5));
    EXPECT_LE(limit.trackedAddresses(), 3);
}
