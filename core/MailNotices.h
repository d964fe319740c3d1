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
// triple each, beyond those of the mail with notices of their own. Mail the
// limits refused to store is counted in the same notice, by the addresses it
// came from, without a beep. So a flood leaves at most kMaxSingles + 1
// windows to close.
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
    // notice: the text of the mail's own notice; empty, "You have new mail
    // from <name>".
    void announce(const QByteArray& name, const std::function<void()>& betweenBeepsAndNotice = {},
                  const QString& notice = {});
    // A mail from this address (as text) that was not stored.
    void refused(const QByteArray& address);

    int openSingles() const;
    bool foldOpen() const;

    // "1 more new mail arrived, from alpha"
    // "37 more new mails arrived, from alpha, beta and others"
    static QString foldText(std::uint64_t count, const QList<QByteArray>& names, bool others);
    // "1 mail was refused and not stored, from 10.0.0.7"
    // "950 mails were refused and not stored, from 10.0.0.7, 10.0.0.8 and others"
    static QString refusedText(std::uint64_t count, const QList<QByteArray>& addresses, bool others);

private:
    void openFold();
    void showFold();

    struct State;
    std::shared_ptr<State> m_state;
    std::function<std::int64_t()> m_clock;
};
