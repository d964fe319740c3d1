#pragma once

#include <QObject>

#include <csignal>
#include <memory>

class QSocketNotifier;

// Turns SIGTERM, SIGHUP and SIGINT into a signal of the event loop: the
// handler only writes one byte into a socket pair that a notifier watches.
// The application's quit request (a session manager's logout) is taken the
// same way instead of closing windows by itself.
// The newest instance gets the signals; when it is destroyed, the handlers
// and the instance it replaced get them back.
class EndOfSession : public QObject {
    Q_OBJECT
public:
    explicit EndOfSession(QObject* parent = nullptr);
    ~EndOfSession() override;

signals:
    void requested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void drain();

    int m_fds[2] = {-1, -1}; // [0] written by the handler, [1] read here
    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_previousWriteFd = -1;
    struct sigaction m_old[3] = {};
};
