/*
 * Decides how each new or refused mail reaches the user. Up to kMaxSingles mails get a notice of
 * their own. Beyond that, or while the fold is open, mails and refusals are counted into one fold
 * notice that is redrawn under a fixed key. All counters live in a shared State, and the callbacks
 * given to showNotice hold only weak pointers to it, so one that runs after the MailNotices is
 * gone changes nothing. Closing the fold clears foldOpen, and the next fold starts from zero
 * through openFold.
 */
#include "core/MailNotices.h"

#include "core/Messenger.h"
#include "core/Notices.h"
#include "core/TextCodec.h"

#include <chrono>
#include <utility>

namespace {

// Distinct names (or addresses) in arrival order, as many as fit in
// MailNotices::kMaxNamesChars; the rest are "others".
struct NameList {
    QList<QByteArray> names;
    int chars = 0;
    bool others = false;

    void add(const QByteArray& name)
    {
        if (names.contains(name))
            return;
        // Each name costs its length plus two for the ", " before it. A name that does not fit
        // sets others, but later, shorter names can still be added.
        if (chars + name.size() + 2 <= MailNotices::kMaxNamesChars) {
            names.append(name);
            chars += static_cast<int>(name.size()) + 2;
        } else {
            others = true;
        }
    }
};

} // namespace

struct MailNotices::State {
    int openSingles = 0;
    bool foldOpen = false;
    std::uint64_t foldCount = 0;
    NameList foldNames;
    std::uint64_t refusedCount = 0;
    NameList refusedFrom;
    bool beepedOnce = false;
    std::int64_t lastBeepMs = 0;
};

namespace {

// The fold's notice key. Single notices take keys from 1 upwards, so they never replace it.
constexpr int kFoldKey = 0;

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// An empty clock falls back to steady-clock milliseconds.
MailNotices::MailNotices(std::function<std::int64_t()> clock)
    : m_state(std::make_shared<State>())
    , m_clock(clock ? std::move(clock) : steadyMs)
{ }

MailNotices::~MailNotices() = default;

int MailNotices::openSingles() const
{
    return m_state->openSingles;
}

bool MailNotices::foldOpen() const
{
    return m_state->foldOpen;
}

// Names come from the subnet and are shown isolated; addresses are the
// socket's own text.
static QString listOf(const QList<QByteArray>& names, bool others, bool fromSubnet = true)
{
    QString text;
    for (qsizetype i = 0; i < names.size(); ++i) {
        // Names a, b, c give "a, b and c". With others, every gap is ", " and " and others" ends
        // the list, as in "a, b and others".
        if (i > 0)
            text += (i + 1 == names.size() && !others) ? QStringLiteral(" and ") : QStringLiteral(", ");
        text += fromSubnet ? shownText(names.at(i)) : displayText(names.at(i));
    }
    if (others)
        text += QStringLiteral(" and others");
    return text;
}

QString MailNotices::foldText(std::uint64_t count, const QList<QByteArray>& names, bool others)
{
    return QString::number(count)
        + (count == 1 ? QStringLiteral(" more new mail arrived, from ")
                      : QStringLiteral(" more new mails arrived, from "))
        + listOf(names, others);
}

QString MailNotices::refusedText(std::uint64_t count, const QList<QByteArray>& addresses, bool others)
{
    return QString::number(count)
        + (count == 1 ? QStringLiteral(" mail was refused and not stored, from ")
                      : QStringLiteral(" mails were refused and not stored, from "))
        + listOf(addresses, others, false);
}

void MailNotices::announce(const QByteArray& name, const std::function<void()>& betweenBeepsAndNotice,
                           const QString& notice)
{
    State& s = *m_state;
    const std::weak_ptr<State> weak = m_state;
    // Once a fold is open, every further mail folds, even after the singles have closed, until the
    // fold itself is closed.
    const bool single = s.openSingles < kMaxSingles && !s.foldOpen;
    const std::int64_t now = m_clock();
    // A mail with a notice of its own always beeps; folded mail at most once per gap.
    if (single || !s.beepedOnce || now - s.lastBeepMs >= kBeepGapMs) {
        s.beepedOnce = true;
        s.lastBeepMs = now;
        beep(); // M2
        beep();
        beep();
        // This callback runs only when the beeps do, after them and before the notice.
        if (betweenBeepsAndNotice)
            betweenBeepsAndNotice();
    }

    if (single) {
        ++s.openSingles;
        // Static, so one counter serves every MailNotices. It is pre-incremented from kFoldKey, so
        // the first key is 1.
        static int nextKey = kFoldKey;
        showNotice(++nextKey, notice.isEmpty() ? newMailNotice(name) : notice, [weak] { // M3
            if (const auto state = weak.lock())
                --state->openSingles;
        });
        return;
    }

    openFold();
    ++s.foldCount;
    s.foldNames.add(name);
    showFold();
}

void MailNotices::refused(const QByteArray& address)
{
    State& s = *m_state;
    // A refused mail never gets a notice of its own and never beeps; it joins the fold, opening
    // one if needed.
    openFold();
    ++s.refusedCount;
    s.refusedFrom.add(address);
    showFold();
}

void MailNotices::openFold()
{
    State& s = *m_state;
    // An open fold keeps accumulating; the counts are reset only when a new fold starts.
    if (s.foldOpen)
        return;
    s.foldOpen = true;
    s.foldCount = 0;
    s.foldNames = {};
    s.refusedCount = 0;
    s.refusedFrom = {};
}

void MailNotices::showFold()
{
    const State& s = *m_state;
    QStringList parts;
    if (s.foldCount > 0)
        parts += foldText(s.foldCount, s.foldNames.names, s.foldNames.others);
    if (s.refusedCount > 0)
        parts += refusedText(s.refusedCount, s.refusedFrom.names, s.refusedFrom.others);
    const std::weak_ptr<State> weak = m_state;
    // The same key each time, so the fold notice is replaced with the updated counts, the mail
    // line first and then the refused line.
    showNotice(kFoldKey, parts.join(QLatin1Char('\n')), [weak] {
        if (const auto state = weak.lock())
            state->foldOpen = false;
    });
}
