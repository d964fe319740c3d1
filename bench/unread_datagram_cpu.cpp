// What a datagram that nobody reads costs: a TudpSocket on a loopback port
// with no receive handler gets one datagram, then the event loop runs for
// the given time. Prints the process's CPU time per second of running.
//
//   unread_datagram_cpu [SECONDS]
//
// Loopback only: the socket sends to 127.0.0.1.

#include "net/TudpSocket.h"

#include <QCoreApplication>
#include <QTimer>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    TudpSocket socket;
    socket.OnError = [](const QByteArray& msg, int num) {
        std::fprintf(stderr, "error %d %s\n", num, msg.constData());
    };
    socket.Port = 0;
    socket.Open();
    // Port 0 binds any free port; send to it, bytes swapped back as the
    // component keeps ports.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(static_cast<int>(socket.sock), reinterpret_cast<sockaddr*>(&bound), &size);
    const auto wire = reinterpret_cast<const sockaddr_in*>(&bound)->sin_port; // network order
    socket.setSendport(static_cast<std::int32_t>(wire));
    socket.SetLocation("127.0.0.1");
    char datagram[532] = {};
    int length = sizeof datagram;
    socket.SendBuffer(datagram, length);

    const double before = cpuSeconds();
    QTimer::singleShot(static_cast<int>(seconds * 1000), &app, &QCoreApplication::quit);
    app.exec();
    const double used = cpuSeconds() - before;
    std::printf("cpu_seconds=%.3f per_second=%.3f\n", used, used / seconds);
    return 0;
}
