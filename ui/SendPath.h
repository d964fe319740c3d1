#pragma once

#include "core/Tpacket.h"

#include <QByteArray>

#include <functional>

class TudpSocket;

// Every datagram the program sends leaves through here, from the main window
// and the compose window alike: the record is built with the sender name,
// the socket's Location is set first (it is never relied on between sends,
// so a broadcast address changed in the Configuration dialog counts from the
// next broadcast on), then the first 532 bytes go out. The socket reports
// any failure itself.
//
// Records for the whole subnet (join, who-is-there, leave, chat) all pass
// through broadcast(), which also sends them to each extra address; records
// for one instance (the answer to who-is-there, mail) through sendTo().
class SendPath {
public:
    explicit SendPath(TudpSocket& socket);

    // The name every record carries; fixed at first activation (A4), 30 NUL
    // bytes until then.
    void setSenderName(const NameBuf& name) { m_senderName = name; }
    const NameBuf& senderName() const { return m_senderName; }

    // Told after each send (a broadcast to all its addresses counts as one)
    // whether it worked: no failure was reported during it.
    std::function<void(bool worked)> sendDone;
    // The socket's owner calls this for every failure the socket reports.
    void socketReported() { ++m_reports; }

    // To the configured broadcast address and each extra address, both read
    // at this moment.
    void broadcast(const Tpacket& record);
    void sendTo(const Tpacket& record, const QByteArray& location);

    void broadcastPresence(MessageKind kind);                              // Ijoin mkJoin, EnumPCs mkEnum, D1 mkLeave
    void answerWhoIsThere(const QByteArray& asker);                        // mkHere to the asker's address
    void sendPresenceTo(MessageKind kind, const QByteArray& location);     // to one address only
    void broadcastChat(const QByteArray& entryText);                       // mkChat
    void sendMail(const QByteArray& mailText, const QByteArray& location); // mkMail

private:
    void done(int reportsBefore);

    TudpSocket& m_socket;
    NameBuf m_senderName{};
    int m_reports = 0;
    int m_broadcasting = 0; // sendTo() inside broadcast() tells nothing itself
};
