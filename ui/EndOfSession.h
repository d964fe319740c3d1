#pragma once

#include <QObject>

#include <csignal>
#include <memory>

class QSocketNotifier;

// Turns SIGTERM, SIGHUP and SIGINT into a signal of the event loop: the
// handler only writes one byte into a socket pair that a notifier watches.
// One instance at a time; the old handlers come back when it is destroyed.
class EndOfSession : public QObject {
    Q_OBJECT
public:
    explicit EndOfSession(QObject* parent = nullptr);
    ~EndOfSession() override;

signals:
    void requested();

private:
    void drain();

    int m_fds[2] = {-1, -1}; // [0] written by the handler, [1] read here
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_old[3] = {};
};
