// knotifyd: a stand-in desktop notification service for end-to-end tests.
// It serves org.freedesktop.Notifications on the session bus named by
// DBUS_SESSION_BUS_ADDRESS (a private bus of the test) and
//   prints "ready" once it owns the name, then one line per Notify call:
//     notify id=<id> replaces=<id> app=<app> icon=<icon> entry=<desktop-entry> actions=<a,b> summary=<s> body=<b>
//   reads commands on stdin, one per line:
//     invoke <id>     the user clicks notification <id> (ActionInvoked "default")
// It ends when stdin closes.

#include "tests/support/PrivateBus.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testsupport::FakeNotificationServer service;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !service.serve(bus)) {
        std::fprintf(stderr, "knotifyd: cannot serve on the session bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    qsizetype printed = 0;
    QTimer* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&] {
        while (printed < service.notifications.size()) {
            const auto& n = service.notifications.at(printed++);
            std::printf("notify id=%u replaces=%u app=%s icon=%s entry=%s actions=%s summary=%s body=%s\n", n.id,
                        n.replacesId, qPrintable(n.appName), qPrintable(n.appIcon),
                        qPrintable(n.hints.value(QStringLiteral("desktop-entry")).toString()),
                        qPrintable(n.actions.join(QLatin1Char(','))), n.summary.toUtf8().constData(),
                        n.body.toUtf8().constData());
            std::fflush(stdout);
        }
    });
    poll->start(20);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(chunk, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QList<QByteArray> words = pending.first(end).trimmed().split(' ');
            pending.remove(0, end + 1);
            if (words.size() == 2 && words.at(0) == "invoke")
                service.invokeAction(words.at(1).toUInt(), QStringLiteral("default"));
        }
    });
    return QCoreApplication::exec();
}
