/*
 * Wraps one LinkService for tests. It keeps a temporary folder that outlives restarts, builds a
 * loopback configuration on port 0 from adjustable timing fields, and records every signal the
 * service emits into lists. start replaces the service with a new one over the same folder and
 * connects the store callback and signals again; stop only destroys it. Announcements never go
 * over the network: hear hands another node's announcement straight to heard, and introduce does
 * this both ways.
 */
#pragma once

// One user's link on loopback for tests: a folder that outlives restarts of
// the service, port 0, the announcements handed over by hand.

#include "link/LinkService.h"

#include <QList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace testsupport {

using namespace std::chrono_literals;

inline const QHostAddress kLoopback(QHostAddress::LocalHost);

struct StoredMail {
    QByteArray name;
    QByteArray text;
    QHostAddress from;
};

// One user's link on loopback: a folder that outlives restarts of the
// service, the mail it stored and what it said.
class Node {
public:
    // An empty clock is passed into the configuration as it is.
    explicit Node(QByteArray nodeName, std::function<std::chrono::milliseconds()> clock = {})
        : name(std::move(nodeName))
        , m_clock(std::move(clock))
    {
        EXPECT_TRUE(folder.isValid());
    }

    LinkServiceConfig config() const
    {
        LinkServiceConfig c;
        // Names a subfolder that is not created here, so the temporary folder itself can also hold
        // files a test needs beside it.
        c.folder = folder.filePath(QStringLiteral("link"));
        // Port 0 lets the system choose, so each start may announce a different port.
        c.port = 0;
        c.listenAddress = kLoopback;
        c.heartbeat = heartbeat;
        c.goneAfter = goneAfter;
        c.removeAfter = removeAfter;
        c.retryEvery = retryEvery;
        // In milliseconds; the other durations are set before start, because config reads the
        // fields at that moment.
        c.handshakeTimeoutMs = 2000;
        c.clock = m_clock;
        return c;
    }

    // Starts (again) over the same folder.
    LinkService& start()
    {
        // Destroys the old service first, so only one service uses the folder at a time.
        stop();
        service = std::make_unique<LinkService>(config());
        QString error;
        EXPECT_TRUE(service->start(&error)) << error.toStdString();
        // Returning accepting lets a test make the receiver fail to store, and therefore not
        // acknowledge, incoming mail.
        service->setStoreMail([this](const QByteArray& from, const QByteArray& text, const QHostAddress& address) {
            if (!accepting)
                return false;
            stored.append({from, text, address});
            return true;
        });
        // Each connection uses the service as its context, so it ends when stop destroys that
        // service. The recorded lists belong to the Node and keep their entries across restarts.
        LinkService* s = service.get();
        QObject::connect(s, &LinkService::delivered, s, [this](const QByteArray& to, const QByteArray& id) {
            delivered.append({to, id});
        });
        QObject::connect(s, &LinkService::held, s, [this](const QByteArray& to, const QByteArray& id) {
            held.append({to, id});
        });
        QObject::connect(s, &LinkService::keyMismatch, s,
                         [this](const QByteArray& peer, const QHostAddress&) { mismatches.append(peer); });
        QObject::connect(s, &LinkService::peerRemoved, s,
                         [this](const QByteArray& peer, const QHostAddress&) { removed.append(peer); });
        QObject::connect(s, &LinkService::announceTo, s,
                         [this](const QHostAddress& address) { announcedTo.append(address); });
        return *service;
    }

    void stop() { service.reset(); }

    LinkAnnouncement announcement() const
    {
        return {name, kLinkVersion, service->port(), service->identity().fingerprint()};
    }

    // This node hears other's announcement, as the window hands it over.
    LinkHeard hear(const Node& other) { return service->heard(other.announcement(), kLoopback, name); }

    int outboxCount(const QByteArray& peer) const
    {
        const auto info = service->peer(peer);
        // -1 means the name is not in the peer table, which a test can tell from 0 for a known
        // peer with an empty outbox.
        return info ? info->outboxCount : -1;
    }

    QByteArray name;
    QTemporaryDir folder;
    std::unique_ptr<LinkService> service;
    std::chrono::milliseconds heartbeat = 60s;
    std::chrono::milliseconds goneAfter = 120s;
    std::chrono::milliseconds removeAfter = 240s;
    std::chrono::milliseconds retryEvery = 60s;
    bool accepting = true;
    QList<StoredMail> stored;
    QList<std::pair<QByteArray, QByteArray>> delivered;
    QList<std::pair<QByteArray, QByteArray>> held;
    QList<QByteArray> mismatches;
    QList<QByteArray> removed;
    QList<QHostAddress> announcedTo;

private:
    std::function<std::chrono::milliseconds()> m_clock;
};

inline void introduce(Node& a, Node& b)
{
    a.hear(b);
    b.hear(a);
}

} // namespace testsupport
