/*
 * Checks a list of host names asynchronously and delivers one verdict. start() marks every name
 * Waiting and asks for one lookup each. Each answer is queued back to this object's thread with
 * the serial of the check that asked, and answered() drops answers carrying an older serial.
 * decideIfAnswered() settles in entry order, and the single-shot timer settles whatever is still
 * open. finish() takes the callback before cancel() clears it, so the callback runs at most once
 * and may start a new check itself.
 */
#include "net/NameCheck.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QTimer>

namespace {

// A name counts as found only when the lookup succeeds and returns at least one IPv4 address. A
// name with only IPv6 addresses counts as missing.
void systemLookup(const QByteArray& name, QObject* context, std::function<void(bool found)> answer)
{
    QHostInfo::lookupHost(QString::fromLatin1(name), context, [answer = std::move(answer)](const QHostInfo& info) {
        const QList<QHostAddress> addresses = info.addresses();
        answer(info.error() == QHostInfo::NoError
               && std::any_of(addresses.begin(), addresses.end(), [](const QHostAddress& address) {
                      return address.protocol() == QAbstractSocket::IPv4Protocol;
                  }));
    });
}

} // namespace

NameCheck::NameCheck(QObject* parent)
    : QObject(parent)
    , lookup(systemLookup)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        for (qsizetype i = 0; i < m_states.size(); ++i) {
            if (m_states.at(i) != State::Found) {
                // On timeout, the first entry that is not Found decides the outcome. For example,
                // states Found, Waiting, Missing give TooSlow for the second name.
                finish({m_states.at(i) == State::Missing ? Outcome::NotFound : Outcome::TooSlow, m_names.at(i)});
                return;
            }
        }
    });
}

void NameCheck::start(const QList<QByteArray>& names, std::function<void(const Verdict&)> done)
{
    cancel();
    const int serial = m_serial;
    m_names = names;
    m_states = QList<State>(names.size(), State::Waiting);
    m_done = std::move(done);
    if (names.isEmpty()) {
        finish({});
        return;
    }
    m_timer->start(timeoutMs);
    for (qsizetype i = 0; i < names.size() && serial == m_serial; ++i) {
        // The answer comes back on this object's thread; one for an earlier
        // check, or after this object is gone, is dropped.
        const QPointer<NameCheck> self(this);
        lookup(names.at(i), this, [self, serial, i](bool found) {
            if (self)
                QMetaObject::invokeMethod(
                    self,
                    [self, serial, i, found] {
                        if (self)
                            self->answered(serial, i, found);
                    },
                    Qt::QueuedConnection);
        });
    }
}

void NameCheck::cancel()
{
    // Bumping the serial makes every answer still queued for the dropped check fail the test in
    // answered().
    ++m_serial;
    m_timer->stop();
    m_done = nullptr;
}

void NameCheck::answered(int serial, qsizetype index, bool found)
{
    if (serial != m_serial || !m_done || index >= m_states.size())
        return;
    m_states[index] = found ? State::Found : State::Missing;
    decideIfAnswered();
}

// The verdict follows the order of the entries: a later name that fails
// first still waits for the earlier ones, so the message always names the
// first wrong entry.
void NameCheck::decideIfAnswered()
{
    for (qsizetype i = 0; i < m_states.size(); ++i) {
        switch (m_states.at(i)) {
        case State::Waiting: return;
        case State::Missing: finish({Outcome::NotFound, m_names.at(i)}); return;
        case State::Found: break;
        }
    }
    finish({});
}

void NameCheck::finish(const Verdict& verdict)
{
    auto done = std::move(m_done);
    cancel();
    if (done)
        done(verdict);
}
