/*
 * Decides for each received mail whether it is stored. It uses a free-space floor checked at most
 * once a second, a token bucket per address and one for all addresses together, each bucket kept
 * as the time it is full again. admit asks the disk first, then both buckets, and moves the
 * buckets on only for a stored mail. takeLowDiskNews reads the low-disk state that admit's disk
 * check leaves behind.
 */
#include "core/MailLimits.h"

#include "core/AnswerLimit.h"

#include <QFileInfo>

#include <algorithm>
#include <utility>

using std::chrono::milliseconds;

namespace {

// Each interval is one mail's refill, and each tolerance is (burst - 1) intervals: 49 s for a
// sender and 99.9 s for all together.
constexpr milliseconds kSenderInterval{MailLimits::kSenderIntervalMs};
constexpr milliseconds kSenderTolerance = kSenderInterval * (MailLimits::kSenderBurst - 1);
constexpr milliseconds kTotalInterval{MailLimits::kTotalIntervalMs};
constexpr milliseconds kTotalTolerance = kTotalInterval * (MailLimits::kTotalBurst - 1);

} // namespace

MailLimits::MailLimits(FreeSpace freeSpace, Clock clock)
    : m_freeSpace(std::move(freeSpace))
    , m_clock(std::move(clock))
{ }

MailLimits::Clock MailLimits::steadyClock()
{
    return [] { return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()); };
}

MailLimits::Verdict MailLimits::admit(std::uint32_t address)
{
    const milliseconds now = m_clock();
    if (diskBelowFloor(now))
        return Verdict::LowDisk;

    // Both limits are asked before either counts the mail: a refused mail
    // takes nothing from the other one's share.
    const auto known = m_due.constFind(address);
    const bool isKnown = known != m_due.constEnd();
    // A new address, or one whose due time has passed, starts from now. Trace: 50 mails at once
    // from a new address move its due time to now + 50 s. The 51st finds it 50 s ahead, over the
    // 49 s tolerance, and is refused until a second has passed.
    const milliseconds senderDue = isKnown ? std::max(*known, now) : now;
    if (senderDue - now > kSenderTolerance)
        return Verdict::OverSender;
    // Room is sought only for an address not yet in the table, and only after it has passed the
    // sender check.
    if (!isKnown && m_due.size() >= kTableSize && !makeRoom(now))
        return Verdict::OverTotal;
    // m_totalDue starts at milliseconds::min(), so the first max picks now and no interval is ever
    // added to that sentinel.
    const milliseconds totalDue = std::max(m_totalDue, now);
    if (totalDue - now > kTotalTolerance)
        return Verdict::OverTotal;

    m_totalDue = totalDue + kTotalInterval;
    m_due.insert(address, senderDue + kSenderInterval);
    return Verdict::Store;
}

bool MailLimits::diskBelowFloor(milliseconds now)
{
    if (!m_freeSpace)
        return false;
    // The first call always asks, since m_freeCheckedAt starts at min(); after that the cached
    // verdict holds for kFreeSpaceCheckMs.
    if (m_freeCheckedAt != milliseconds::min() && now - m_freeCheckedAt < milliseconds(kFreeSpaceCheckMs))
        return m_lowDisk;
    m_freeCheckedAt = now;
    const std::int64_t free = m_freeSpace();
    // An unknown (negative) amount never counts as low.
    m_lowDisk = free >= 0 && free < kFreeFloorBytes;
    if (!m_lowDisk)
        m_lowDiskTold = false; // the next time it fills up is news again
    return m_lowDisk;
}

bool MailLimits::takeLowDiskNews()
{
    if (!m_lowDisk || m_lowDiskTold)
        return false;
    m_lowDiskTold = true;
    return true;
}

bool MailLimits::makeRoom(milliseconds now)
{
    return makeRoomInDueTable(m_due, now, kTableSize, m_noRoomUntil);
}

QString MailLimits::lowDiskText(const QString& mailboxPath)
{
    // kFreeFloorBytes >> 20 gives the floor in MiB, 64.
    return QStringLiteral("New mail is not stored while the disk holding %1 has less than %2 MiB free; it is "
                          "counted in the new-mail notice")
        .arg(QFileInfo(mailboxPath).absoluteFilePath())
        .arg(kFreeFloorBytes >> 20);
}
