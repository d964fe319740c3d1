#include "core/MailNotices.h"

#include "core/Messenger.h"
#include "core/Notices.h"
#include "core/TextCodec.h"

#include <chrono>
#include <utility>

struct MailNotices::State {
    int openSingles = 0;
    bool foldOpen = false;
    std::uint64_t foldCount = 0;
    QList<QByteArray> foldNames; // distinct, in arrival order, as many as fit
    int foldNamesChars = 0;
    bool foldOthers = false;
    bool beepedOnce = false;
    std::int64_t lastBeepMs = 0;
};

namespace {

constexpr int kFoldKey = 0;

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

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

QString MailNotices::foldText(std::uint64_t count, const QList<QByteArray>& names, bool others)
{
    QString text = QString::number(count)
        + (count == 1 ? QStringLiteral(" more new mail arrived, from ")
                      : QStringLiteral(" more new mails arrived, from "));
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += (i + 1 == names.size() && !others) ? QStringLiteral(" and ") : QStringLiteral(", ");
        text += shownText(names.at(i));
    }
    if (others)
        text += QStringLiteral(" and others");
    return text;
}

void MailNotices::announce(const QByteArray& name, const std::function<void()>& betweenBeepsAndNotice)
{
    State& s = *m_state;
    const std::weak_ptr<State> weak = m_state;
    const bool single = s.openSingles < kMaxSingles && !s.foldOpen;
    const std::int64_t now = m_clock();
    // A mail with a notice of its own always beeps; folded mail at most once per gap.
    if (single || !s.beepedOnce || now - s.lastBeepMs >= kBeepGapMs) {
        s.beepedOnce = true;
        s.lastBeepMs = now;
        beep(); // M2
        beep();
        beep();
        if (betweenBeepsAndNotice)
            betweenBeepsAndNotice();
    }

    if (single) {
        ++s.openSingles;
        static int nextKey = kFoldKey;
        showNotice(++nextKey, newMailNotice(name), [weak] { // M3
            if (const auto state = weak.lock())
                --state->openSingles;
        });
        return;
    }

    if (!s.foldOpen) {
        s.foldOpen = true;
        s.foldCount = 0;
        s.foldNames.clear();
        s.foldNamesChars = 0;
        s.foldOthers = false;
    }
    ++s.foldCount;
    if (!s.foldNames.contains(name)) {
        if (s.foldNamesChars + name.size() + 2 <= kMaxNamesChars) {
            s.foldNames.append(name);
            s.foldNamesChars += static_cast<int>(name.size()) + 2;
        } else {
            s.foldOthers = true;
        }
    }
    showNotice(kFoldKey, foldText(s.foldCount, s.foldNames, s.foldOthers), [weak] {
        if (const auto state = weak.lock())
            state->foldOpen = false;
    });
}
