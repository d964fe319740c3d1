#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// M2 and M3 for a stream of mail that anyone on the subnet can make as long
// as they like. Each mail gets its three beeps and its own notice "You have
// new mail from <name>" while fewer than kMaxSingles of those are open;
// beyond, the rest is counted in one more notice, whose text grows while it
// is open (see foldText). Folded mail beeps at most once per kBeepGapMs, one
// triple each, beyond those of the mail with notices of their own. So a
// flood leaves at most kMaxSingles + 1 windows to close.
class MailNotices {
public:
    static constexpr int kMaxSingles = 4;
    static constexpr std::int64_t kBeepGapMs = 1000;
    // How much of the sender list the folded notice may take.
    static constexpr int kMaxNamesChars = 200;

    // clock: milliseconds from any fixed start; a steady clock by default.
    explicit MailNotices(std::function<std::int64_t()> clock = {});
    ~MailNotices();
    MailNotices(const MailNotices&) = delete;
    MailNotices& operator=(const MailNotices&) = delete;

    // betweenBeepsAndNotice: what the program does after M2 (bring its
    // window back); skipped with the beeps, so a flood does it once a gap.
    void announce(const QByteArray& name, const std::function<void()>& betweenBeepsAndNotice = {});

    int openSingles() const;
    bool foldOpen() const;

    // "1 more new mail arrived, from alpha"
    // "37 more new mails arrived, from alpha, beta and others"
    static QString foldText(std::uint64_t count, const QList<QByteArray>& names, bool others);

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::function<std::int64_t()> m_clock;
};
