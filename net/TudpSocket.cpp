#include "net/TudpSocket.h"

#include "core/Guard.h"
#include "core/Notices.h"
#include "core/TextCodec.h"
#include "net/SocketLayer.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cstring>
#include <iterator>

namespace {

// Event codes of a socket notification.
constexpr std::uint16_t kEventRead = 1;
constexpr std::uint16_t kEventWrite = 2;
constexpr std::uint16_t kEventOob = 4;
constexpr std::uint16_t kEventAccept = 8;
constexpr std::uint16_t kEventConnect = 16;
constexpr std::uint16_t kEventClose = 32;

constexpr std::uint32_t kAddressNone = 0xFFFFFFFFu;

// 16 MiB: a burst of 10,000 datagrams (1280 bytes of kernel accounting each).
constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;
// Datagrams served per read notification before the event loop runs again.
constexpr int kReadBatch = 64;

// The lookups work on a copy with room for this many characters.
constexpr std::size_t kLookupChars = 256;

struct ErrorEntry {
    int num;
    const char* text;
};

constexpr ErrorEntry kErrorTexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network sub-system is unusable"},
    {10092, "WinSock DLL cannot support this application"},
    {10093, "WinSock not initialized"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, "No Data"},
};
static_assert(std::size(kErrorTexts) == 50);

QByteArray notificationErrorText(std::uint16_t event)
{
    switch (event) {
    case kEventRead: return QByteArrayLiteral("+Error while receiving.");
    case kEventWrite: return QByteArrayLiteral("+Error while sending.");
    case kEventOob: return QByteArrayLiteral("+Error OOB.");
    case kEventAccept: return QByteArrayLiteral("+Error while accepting incoming connection.");
    case kEventConnect: return QByteArrayLiteral("+Error while connecting.");
    case kEventClose: return QByteArrayLiteral("+Error while disconnecting.");
    default: return QByteArrayLiteral("+Undefined error.");
    }
}

// A handler may reassign or clear the event it runs from (an owner being torn
// down clears its handlers); calling a copy keeps the running one alive.
void raiseEvent(const TeventProc& event, QObject* sender)
{
    if (event) {
        const TeventProc handler = event;
        handler(sender);
    }
}

void failLookup(ThostAbout& host)
{
    host.addr = 0;
    host.hostname.clear();
    host.addrtext.clear();
    host.location = QByteArrayLiteral("error");
}

} // namespace

TudpSocket::TudpSocket(QObject* owner)
    : QObject(owner)
{
    StartWinsock();
}

TudpSocket::~TudpSocket()
{
    // Reports made here may raise OnError while the owner is torn down; a
    // handler that throws must not end the program, so destruction goes on.
    if (opened)
        runGuarded([this] { CloseSocket(); });
    dropNotifiers();
    runGuarded([this] { StopWinsock(); });
}

void TudpSocket::SetLocation(const QByteArray& text)
{
    dest.location = text;
    ResolveLocation(dest);
}

void TudpSocket::Open()
{
    if (opened)
        CloseSocket();
    sock = SocketLayer::openDatagramSocket(SocketLayer::udpProtocol());
    if (sock == SocketLayer::kInvalidSocket) {
        ReportLastError();
        return;
    }
    // Broadcast permission: Linux refuses a send to a broadcast address without it.
    if (!SocketLayer::enableBroadcast(sock) || !SocketLayer::bindPort(sock, Port) || !armNotifiers()) {
        ReportLastError();
        CloseSocket();
        return;
    }
    // A burst of chat from a whole subnet arrives faster than the window can
    // append it; the default buffer holds only about 166 datagrams.
    SocketLayer::enlargeReceiveBuffer(sock, kReceiveBufferBytes);
    opened = true;
}

void TudpSocket::CloseSocket()
{
    dropNotifiers();
    if (!SocketLayer::closeSocket(sock))
        ReportLastError();
    opened = false;
}

bool TudpSocket::armNotifiers()
{
    if (!SocketLayer::makeNonBlocking(sock))
        return false;
    m_readNotifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(sock), QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &TudpSocket::readReady);
    // A fresh socket is writable: the notifier fires from the event loop, not
    // inside Open, and switches itself off.
    m_writeNotifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(sock), QSocketNotifier::Write);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &TudpSocket::writeReady);
    return true;
}

void TudpSocket::dropNotifiers()
{
    // Qt allows a notifier to be deleted from inside its own activation.
    m_readNotifier.reset();
    m_writeNotifier.reset();
}

void TudpSocket::readReady()
{
    // Nothing is read here. Read is raised again after each receive, as long
    // as a datagram waits; a notification that nobody received from (no
    // handler, or one that leaves the datagram) switches read off until the
    // next ReceiveBuffer, instead of spinning on the waiting datagram.
    // Several waiting datagrams are served in one go (still one OnReceive
    // each), so the window repaints once per batch instead of once per datagram.
    const QPointer<TudpSocket> alive(this);
    const QSocketNotifier* notifier = m_readNotifier.get();
    for (int served = 0; served < kReadBatch; ++served) {
        m_receivedSinceRead = false;
        runGuarded([this] { WMAsyncSelect(kEventRead, 0); });
        if (!alive || m_readNotifier.get() != notifier)
            return; // destroyed, closed or reopened by the handler
        if (!m_receivedSinceRead) {
            m_readNotifier->setEnabled(false);
            return;
        }
        if (!SocketLayer::hasPendingDatagram(sock))
            return;
    }
}

void TudpSocket::writeReady()
{
    m_writeNotifier->setEnabled(false);
    runGuarded([this] { WMAsyncSelect(kEventWrite, 0); });
}

void TudpSocket::ResolveLocation(ThostAbout& host)
{
    // A text longer than the lookup copy can be neither a dotted address nor a
    // host name (at most 253 characters), and a cut one could name another
    // host: it fails like a name the resolver does not know.
    const std::size_t length = std::strlen(host.location.constData());
    if (length > kLookupChars) {
        failLookup(host);
        return;
    }
    char text[kLookupChars + 1] = {};
    std::memcpy(text, host.location.constData(), length);

    const std::uint32_t parsed = SocketLayer::parseAddress(text);
    if (parsed != kAddressNone) {
        host.addr = parsed;
        host.addrtext = AddrToText(parsed);
        host.hostname = QByteArrayLiteral("NO REVERSE DNS!");
        if (ReverseDNS) {
            const auto name = SocketLayer::lookupName(parsed);
            host.hostname = name ? QByteArray::fromStdString(*name) : QByteArrayLiteral("reverse dns lookup error");
        }
        return;
    }
    // All ones is the parser's failure value, so 255.255.255.255 lands here too.
    const auto found = SocketLayer::lookupAddress(text);
    if (!found) {
        failLookup(host);
        return;
    }
    host.hostname = host.location;
    host.addr = *found;
    host.addrtext = AddrToText(*found);
}

void TudpSocket::SendBuffer(const void* bytes, int& length)
{
    const int sent = SocketLayer::sendTo(sock, bytes, length, dest.addr, dest.port);
    if (sent < 0) {
        if (SocketLayer::lastError() == SocketLayer::kErrorWouldBlock && m_writeNotifier)
            m_writeNotifier->setEnabled(true);
        ReportLastError();
        return;
    }
    length = sent;
}

void TudpSocket::ReceiveBuffer(void* buffer, int& length, ThostAbout& host)
{
    ThostAbout received;
    std::uint32_t addr = 0;
    std::int32_t port = 0;
    // The last byte of the capacity is never written.
    const int capacity = length > 0 ? length - 1 : -1;
    const int count = SocketLayer::receiveFrom(sock, buffer, capacity, addr, port);
    m_receivedSinceRead = true;
    if (m_readNotifier && !m_readNotifier->isEnabled())
        m_readNotifier->setEnabled(true);
    if (count < 0) {
        ReportLastError();
        received.location = QByteArrayLiteral("error receiving");
    } else {
        length = count;
        received.location = AddrToText(addr);
        received.port = port;
        ResolveLocation(received);
    }
    host = received;
}

QByteArray TudpSocket::AddrToText(std::uint32_t addr)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &addr, sizeof bytes);
    QByteArray text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            text += '.';
        text += QByteArray::number(bytes[i]);
    }
    return text;
}

void TudpSocket::ReportError(int num, const QByteArray& msg)
{
    QByteArray text;
    if (msg.isEmpty())
        text = ErrorText(num);
    else if (msg.startsWith('+'))
        text = ErrorText(num) + " (" + msg.mid(1) + ").";
    else
        text = msg;

    if (OnError) {
        const TerrorProc handler = OnError;
        handler(text, num);
        return;
    }
    // Negative numbers show as their 32-bit two's complement.
    const QString hex
        = QString::number(static_cast<std::uint32_t>(num), 16).toUpper().rightJustified(6, QLatin1Char('0'));
    showMessage(QStringLiteral("Ugh I got an Error, and you don't write error handlers\r\n"
                               "Shame on you !!!!. Take a look at it :\r\n")
                + displayText(text) + QStringLiteral(" (error number : 0x") + hex + QStringLiteral(").")
                + QStringLiteral("\r\n") + QStringLiteral("Assign an OnError event handler !!!"));
}

void TudpSocket::ReportLastError()
{
    ReportError(SocketLayer::lastError(), QByteArray());
}

QByteArray TudpSocket::ErrorText(int num)
{
    for (const auto& entry : kErrorTexts) {
        if (entry.num == num)
            return QByteArray(entry.text);
    }
    return QByteArrayLiteral("Not a WinSock error");
}

void TudpSocket::StartWinsock()
{
    const int code = SocketLayer::startup();
    if (code != 0)
        ReportError(code, QByteArrayLiteral("+Ooppz No Winsock, this app ll be boring without it."));
}

void TudpSocket::StopWinsock()
{
    if (SocketLayer::cleanup() != 0)
        ReportError(SocketLayer::lastError(), QByteArrayLiteral("+Hmm, Winsock doesnot want to stop."));
}

void TudpSocket::WMAsyncSelect(std::uint16_t event, std::uint16_t error)
{
    if (error != 0) {
        ReportError(error, notificationErrorText(event));
        return;
    }
    // A UDP socket gets no close event on this platform; the path stays for
    // the notification channels that have one.
    switch (event) {
    case kEventRead: raiseEvent(OnReceive, this); break;
    case kEventWrite: raiseEvent(OnWriteReady, this); break;
    case kEventClose: raiseEvent(OnCloseSocket, this); break;
    default: break;
    }
}
