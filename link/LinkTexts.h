#pragma once

#include "core/Roster.h"
#include "link/LinkService.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// What the program says about the link, in the user's words. Names come
// from the subnet and are shown as every received name is (shownText).

// The status line after the peer acknowledged a mail: "Delivered to bravo".
QString deliveredStatus(const QByteArray& name);
// After a try that failed: the mail is in the outbox.
QString heldStatus(const QByteArray& name);
// A mail to a name whose key changed is not sent at all.
QString blockedStatus(const QByteArray& name);
// A channel showed a key other than the one pinned for the name.
QString keyMismatchStatus(const QByteArray& name, const QHostAddress& address);
// The link could not start: the program goes on with the base protocol.
QString linkOffStatus(const QString& why);

// The notice of a base-protocol mail that claims a pinned name.
QString unverifiedMailNotice(const QByteArray& name);
// Under the compose window's memo, for a peer without the link.
QString noConfirmationNote(const QByteArray& name);

// The mark on the name's rows and its tip; Mark::None for a name the link
// does not know.
struct RowMark {
    Roster::Mark mark = Roster::Mark::None;
    QString tip;
};
RowMark rowMarkOf(const std::optional<LinkPeerInfo>& peer);

// The Peer details box, one line each: name, address, link, key, status,
// short code (the last three only for a peer that speaks the link).
QStringList peerDetailsLines(const QByteArray& name, const QByteArray& address, const std::optional<LinkPeerInfo>& peer,
                             const QString& shortCode);
