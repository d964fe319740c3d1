// The ceiling for the chat burst: a plain receive loop on UDP port 260 that
// does nothing but count 532-byte datagrams, on the same link, with the
// kernel's default receive buffer or the one --rcvbuf asks for.
//
//   ceiling_recv [--expect N] [--idle-ms MS] [--rcvbuf BYTES] [--ready FILE]
//
// Ends when N datagrams arrived or when nothing arrived for MS milliseconds
// (default 1000) after the first one; prints
//   received=<n> seconds=<first to last> rate=<datagrams per second>
// Runs only inside a test namespace (bench/run.sh starts it in one).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    long expect = -1;
    int idleMs = 1000;
    int rcvbuf = 0;
    const char* ready = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--expect")
            expect = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--idle-ms")
            idleMs = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
        else if (a == "--rcvbuf")
            rcvbuf = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
        else if (a == "--ready")
            ready = argv[i + 1];
        else {
            std::fprintf(stderr, "ceiling_recv: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 2;
    // Past net.core.rmem_max only with CAP_NET_ADMIN (the benchmark runs as root).
    if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(260);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::perror("ceiling_recv: bind port 260");
        return 2;
    }
    if (ready) {
        if (FILE* f = std::fopen(ready, "w"))
            std::fclose(f);
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point first;
    Clock::time_point last;
    long received = 0;
    char buffer[533];
    while (expect < 0 || received < expect) {
        pollfd pfd{fd, POLLIN, 0};
        const int n = poll(&pfd, 1, received == 0 ? 60000 : idleMs);
        if (n <= 0)
            break;
        if (recv(fd, buffer, sizeof buffer - 1, 0) < 0)
            continue;
        last = Clock::now();
        if (received++ == 0)
            first = last;
    }
    const double seconds = std::chrono::duration<double>(last - first).count();
    std::printf("received=%ld seconds=%.6f rate=%.0f\n", received, seconds,
                seconds > 0 ? static_cast<double>(received - 1) / seconds : 0.0);
    close(fd);
    return 0;
}
