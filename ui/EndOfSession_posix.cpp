/*
 * Bridges SIGTERM, SIGHUP and SIGINT into the event loop: the handler writes one byte into a
 * nonblocking socket pair, and a QSocketNotifier on the reading end runs drain(), which empties it
 * and emits requested(). The application's Quit event is caught and turned into the same signal.
 */
#include "ui/EndOfSession.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSignals[3] = {SIGTERM, SIGHUP, SIGINT};

// Read by the handler, so it is a volatile sig_atomic_t; -1 means no instance listens and the
// handler writes nothing.
volatile std::sig_atomic_t g_writeFd = -1;

extern "C" void onEndSignal(int)
{
    // write may set errno, so the handler restores it for the code it interrupted.
    const int saved = errno;
    const int fd = g_writeFd;
    if (fd >= 0) {
        const char byte = 1;
        // A failed write, such as on a full buffer, is ignored: bytes already waiting make drain()
        // emit anyway.
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

EndOfSession::EndOfSession(QObject* parent)
    : QObject(parent)
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_fds) != 0) {
        m_fds[0] = m_fds[1] = -1;
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fds[1], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &EndOfSession::drain);
    // Kept so the destructor can hand the signals back to the instance this one replaced.
    m_previousWriteFd = g_writeFd;
    g_writeFd = m_fds[0];

    struct sigaction action = {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &action, &m_old[i]);
}

EndOfSession::~EndOfSession()
{
    if (m_fds[0] < 0)
        return;
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &m_old[i], nullptr);
    g_writeFd = m_previousWriteFd;
    // The notifier goes before its descriptor is closed, so it never watches a closed descriptor.
    m_notifier.reset();
    ::close(m_fds[0]);
    ::close(m_fds[1]);
}

void EndOfSession::drain()
{
    char bytes[64];
    bool any = false;
    // Reads until the nonblocking socket is empty, so several signals that arrive before the loop
    // runs give one requested().
    while (::read(m_fds[1], bytes, sizeof bytes) > 0)
        any = true;
    if (any)
        emit requested();
}

bool EndOfSession::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
        emit requested();
        // Swallowing the Quit keeps the application running until the owner acts on requested().
        return true;
    }
    return QObject::eventFilter(watched, event);
}
