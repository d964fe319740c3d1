#pragma once

#include <QHash>

#include <chrono>
#include <cstdint>
#include <functional>

// How often one asking address gets an answer to who-is-there. Anyone can
// forge the source of a datagram, so without a limit every instance on a
// subnet would answer a flood of forged asks with a flood aimed at the forged
// address. A peer asks once when it starts; a few answers a second per
// address never refuse one.
//
// Each address has a burst of `burst` answers that refills at `perSecond`.
// The table of addresses is bounded: an entry whose burst has refilled says
// no more than an absent one and makes room; when every entry is still busy
// (a flood from more forged sources than the table holds), a new address
// gets no answer until one refills.
// The table of due times of a per-address limit, bounded: drops the
// addresses whose time has come and says whether one more fits. When the
// table is full of addresses still due, none is looked at again before
// the soonest of them (noRoomUntil).
bool makeRoomInDueTable(QHash<std::uint32_t, std::chrono::milliseconds>& due, std::chrono::milliseconds now,
                        qsizetype tableSize, std::chrono::milliseconds& noRoomUntil);

class AnswerLimit {
public:
    using Clock = std::function<std::chrono::milliseconds()>;

    static constexpr int kDefaultBurst = 4;
    static constexpr int kDefaultPerSecond = 4;
    static constexpr int kDefaultTableSize = 1024;

    explicit AnswerLimit(Clock clock = steadyClock(), int burst = kDefaultBurst, int perSecond = kDefaultPerSecond,
                         int tableSize = kDefaultTableSize);

    // True when the asker at addr may be answered now; counts the answer.
    bool allow(std::uint32_t addr);

    int trackedAddresses() const { return static_cast<int>(m_due.size()); }

    static Clock steadyClock();

private:
    bool makeRoom(std::chrono::milliseconds now);

    Clock m_clock;
    std::chrono::milliseconds m_interval;  // one answer's share of a second
    std::chrono::milliseconds m_tolerance; // how far ahead of now an address may run
    int m_tableSize;
    // Per address, the time at which its burst is whole again.
    QHash<std::uint32_t, std::chrono::milliseconds> m_due;
    // No entry can refill before this, so a full table is not searched again.
    std::chrono::milliseconds m_noRoomUntil{std::chrono::milliseconds::min()};
};
