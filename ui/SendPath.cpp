/*
 * Tells whether each send worked by noting the socket's failure count before it and comparing
 * after; inside broadcast() a depth counter stops each address from reporting, so a whole
 * broadcast gives one sendDone call.
 */
#include "ui/SendPath.h"

#include "net/TudpSocket.h"
#include "ui/ExtraConfig.h"
#include "ui/Tconfig.h"

SendPath::SendPath(TudpSocket& socket)
    : m_socket(socket)
{ }

void SendPath::broadcast(const Tpacket& record)
{
    const int before = m_reports;
    // Raised around the loop so each sendTo() skips done(); a failure at any address still counts,
    // e.g. 2 reports before and 3 after gives sendDone(false).
    ++m_broadcasting;
    for (const QByteArray& location : broadcastTargets(Tconfig.broadcast, extraConfig.extraAddresses))
        sendTo(record, location);
    --m_broadcasting;
    done(before);
}

void SendPath::sendTo(const Tpacket& record, const QByteArray& location)
{
    const int before = m_reports;
    m_socket.SetLocation(location);
    int length = kWireSize;
    m_socket.SendBuffer(&record, length);
    if (m_broadcasting == 0)
        done(before);
}

void SendPath::done(int reportsBefore)
{
    // With no handler set, the outcome is dropped.
    if (sendDone)
        sendDone(m_reports == reportsBefore);
}

void SendPath::broadcastPresence(MessageKind kind)
{
    broadcast(makePresence(kind, m_senderName));
}

void SendPath::answerWhoIsThere(const QByteArray& asker)
{
    sendTo(makePresence(mkHere, m_senderName), asker);
}

void SendPath::sendPresenceTo(MessageKind kind, const QByteArray& location)
{
    sendTo(makePresence(kind, m_senderName), location);
}

void SendPath::broadcastChat(const QByteArray& entryText)
{
    broadcast(makeChat(m_senderName, entryText));
}

void SendPath::sendMail(const QByteArray& mailText, const QByteArray& location)
{
    sendTo(makeMail(m_senderName, mailText), location);
}
