/*
 * Limits how often each source address is answered by keeping, per address, the time its burst is
 * whole again. allow reads the clock once, then either adds a new address (first freeing room if
 * the table is full) or moves a known address's due time on. Room is freed only by
 * makeRoomInDueTable, which also remembers when a full table is next worth scanning.
 */
#include "core/AnswerLimit.h"

#include <algorithm>

using std::chrono::milliseconds;

// Both rates are clamped to at least 1. The defaults give an interval of 1000/4 = 250 ms and a
// tolerance of 250 × 3 = 750 ms.
AnswerLimit::AnswerLimit(Clock clock, int burst, int perSecond, int tableSize)
    : m_clock(std::move(clock))
    , m_interval(1000 / std::max(perSecond, 1))
    , m_tolerance(m_interval * (std::max(burst, 1) - 1))
    , m_tableSize(std::max(tableSize, 1))
{ }

AnswerLimit::Clock AnswerLimit::steadyClock()
{
    return [] { return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()); };
}

bool AnswerLimit::allow(std::uint32_t addr)
{
    const milliseconds now = m_clock();
    auto it = m_due.find(addr);
    if (it == m_due.end()) {
        if (m_due.size() >= m_tableSize && !makeRoom(now))
            return false;
        m_due.insert(addr, now + m_interval);
        return true;
    }
    // Each answer moves the address's due time one interval on; it may run
    // at most the burst's tolerance ahead of now.
    const milliseconds due = std::max(*it, now);
    // Four asks at the same instant move due from 250 to 1000 ms. The fifth finds due 1000 ms,
    // which is 1000 ms ahead of now and more than 750, so it is refused.
    if (due - now > m_tolerance)
        return false;
    *it = due + m_interval;
    return true;
}

// An entry due at or before now has a whole burst again, so dropping it loses nothing.
bool makeRoomInDueTable(QHash<std::uint32_t, milliseconds>& due, milliseconds now, qsizetype tableSize,
                        milliseconds& noRoomUntil)
{
    if (now < noRoomUntil)
        return false;
    milliseconds soonest = milliseconds::max();
    for (auto it = due.begin(); it != due.end();) {
        if (*it <= now) {
            it = due.erase(it);
        } else {
            soonest = std::min(soonest, *it);
            ++it;
        }
    }
    if (due.size() < tableSize)
        return true;
    noRoomUntil = soonest;
    return false;
}

bool AnswerLimit::makeRoom(milliseconds now)
{
    return makeRoomInDueTable(m_due, now, m_tableSize, m_noRoomUntil);
}
