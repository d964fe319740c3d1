#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QTimer;

// Looks up the host names among the addresses a user typed, without ever
// holding up the window: each lookup runs in the resolver's own threads, and
// the whole check ends after kTimeoutMs at the latest. The verdict names the
// first entry (in the order given) that has no IPv4 address, or that was
// not answered in time.
class NameCheck : public QObject {
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 4000;

    enum class Outcome { AllFound, NotFound, TooSlow };
    struct Verdict {
        Outcome outcome = Outcome::AllFound;
        QByteArray entry; // the first entry that failed
    };

    // Answers whether the name has an IPv4 address, from any thread the
    // lookup uses; the default asks the system's resolver (QHostInfo).
    using Lookup
        = std::function<void(const QByteArray& name, QObject* context, std::function<void(bool found)> answer)>;

    explicit NameCheck(QObject* parent = nullptr);

    Lookup lookup;
    int timeoutMs = kTimeoutMs;

    // Starts a check of these names; a check still running is dropped. With
    // no names the verdict comes at once, before start() returns.
    void start(const QList<QByteArray>& names, std::function<void(const Verdict&)> done);
    // Drops the running check: its verdict never comes.
    void cancel();
    bool running() const { return m_done != nullptr; }

private:
    void answered(int serial, qsizetype index, bool found);
    void finish(const Verdict& verdict);
    void decideIfAnswered();

    enum class State { Waiting, Found, Missing };
    QList<QByteArray> m_names;
    QList<State> m_states;
    std::function<void(const Verdict&)> m_done;
    QTimer* m_timer;
    int m_serial = 0;
};
