#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>

// How much received mail is stored. Anyone on the subnet can send mail, and
// forge its source address, as fast as the link carries it; without limits
// that fills the disk. A person's mail always fits: every address may store
// a burst of kSenderBurst mails, refilled at one mail every kSenderIntervalMs.
// All addresses together may store kTotalBurst mails, refilled at one every
// kTotalIntervalMs (a mail entry is at most about 560 bytes: under 500 MB a
// day however long a flood lasts). Nothing is stored while the disk holding
// the mailbox has less than kFreeFloorBytes free for the user.
//
// The table of addresses is bounded: an entry whose burst has refilled says
// no more than an absent one and makes room; when every entry is still busy
// (a flood from more forged sources than the table holds), a new address
// counts as over the total limit until one refills.
class MailLimits {
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    // Bytes the file system holding the mailbox has free for the user;
    // negative when unknown (then nothing is refused for it).
    using FreeSpace = std::function<std::int64_t()>;

    static constexpr int kSenderBurst = 50;
    static constexpr std::int64_t kSenderIntervalMs = 1000;
    static constexpr int kTotalBurst = 1000;
    static constexpr std::int64_t kTotalIntervalMs = 100;
    static constexpr std::int64_t kFreeFloorBytes = std::int64_t(64) << 20;
    static constexpr int kTableSize = 4096;
    // Free space is asked at most this often; a flood costs no call per mail.
    static constexpr std::int64_t kFreeSpaceCheckMs = 1000;

    enum class Verdict {
        Store,
        OverSender, // this address sent more than its share
        OverTotal,  // all addresses together did
        LowDisk,    // the disk is below the floor
    };

    explicit MailLimits(FreeSpace freeSpace = {}, Clock clock = steadyClock());

    // Whether one more mail from the address (IPv4, any byte order) is
    // stored; a stored mail counts against both limits.
    Verdict admit(std::uint32_t address);

    // True once when storing stopped for the disk, until it has room again:
    // the user is told once, not once a mail.
    bool takeLowDiskNews();

    int trackedAddresses() const { return static_cast<int>(m_due.size()); }

    // What the user is told when storing stops for the disk holding mailboxPath.
    static QString lowDiskText(const QString& mailboxPath);

    static Clock steadyClock();

private:
    bool diskBelowFloor(std::chrono::milliseconds now);
    bool makeRoom(std::chrono::milliseconds now);

    FreeSpace m_freeSpace;
    Clock m_clock;
    // Each bucket as the time at which it is whole again; a stored mail
    // moves it one interval on, and it may run at most (burst - 1) intervals
    // ahead of now.
    QHash<std::uint32_t, std::chrono::milliseconds> m_due;
    std::chrono::milliseconds m_totalDue{std::chrono::milliseconds::min()};
    std::chrono::milliseconds m_noRoomUntil{std::chrono::milliseconds::min()};
    std::chrono::milliseconds m_freeCheckedAt{std::chrono::milliseconds::min()};
    bool m_lowDisk = false;
    bool m_lowDiskTold = false;
};
