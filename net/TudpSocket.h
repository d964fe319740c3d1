#pragma once

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

class QSocketNotifier;

// One host as destination of sends or sender of a received datagram.
struct ThostAbout {
    std::uint32_t addr = 0; // network byte order: first octet in the lowest byte
    QByteArray hostname;
    QByteArray addrtext;
    QByteArray location;
    std::int32_t port = 0; // socket-address byte order
};

using TerrorProc = std::function<void(const QByteArray& msg, int num)>;
using TeventProc = std::function<void(QObject* sender)>;

// The messenger's one UDP socket. Port values are kept in socket-address
// byte order and never converted: 1025 (0x0401) binds and sends on UDP
// port 260 (0x0104). Every failure goes through ReportError, which raises
// OnError or, with no handler, shows a notice.
class TudpSocket : public QObject {
    Q_OBJECT
public:
    explicit TudpSocket(QObject* owner = nullptr);
    ~TudpSocket() override;

    // Events, raised only when assigned.
    TerrorProc OnError;
    TeventProc OnReceive;
    TeventProc OnWriteReady;
    TeventProc OnCloseSocket;

    // Properties.
    std::int32_t sendport() const { return dest.port; }
    void setSendport(std::int32_t value) { dest.port = value; }
    std::int32_t Port = 0;
    QByteArray Location() const { return dest.addrtext; }
    // Resolves the destination; a text over 256 characters resolves like a
    // host name nobody knows (location "error", address 0).
    void SetLocation(const QByteArray& text);
    bool ReverseDNS = false;

    void Open();
    void CloseSocket();
    void ResolveLocation(ThostAbout& host);
    void SendBuffer(const void* bytes, int& length);
    void ReceiveBuffer(void* buffer, int& length, ThostAbout& host);
    static QByteArray AddrToText(std::uint32_t addr);
    void ReportError(int num, const QByteArray& msg);
    void ReportLastError();
    static QByteArray ErrorText(int num);
    void StartWinsock();
    void StopWinsock();

    // One socket notification: event code (1 read, 2 write, 4 OOB, 8 accept,
    // 16 connect, 32 close) and error code (0 success).
    void WMAsyncSelect(std::uint16_t event, std::uint16_t error);

    // Fields.
    std::intptr_t sock = -1;
    bool opened = false;
    ThostAbout dest;

private:
    // Read is level-triggered: one OnReceive per waiting datagram, raised
    // again only after a receive, so a datagram nobody reads costs nothing. Write is
    // raised once after arming and again only after a send failed with 10035,
    // so an idle socket costs no CPU. Both die with the socket and the component.
    bool armNotifiers();
    void dropNotifiers();
    void readReady();
    void writeReady();

    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    bool m_receivedSinceRead = false; // ReceiveBuffer ran since read was last raised
};
