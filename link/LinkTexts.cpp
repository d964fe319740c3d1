/*
 * Builds the sentences the program shows about the link: status lines, notices, the mark and tip
 * for a name's rows, and the lines of the Peer details box. Every name received from the subnet
 * goes through shownText before it enters a sentence. rowMarkOf and peerDetailsLines read a
 * LinkPeerInfo from the service, and an empty optional means the link does not know the name.
 */
#include "link/LinkTexts.h"

#include "core/TextCodec.h"

QString deliveredStatus(const QByteArray& name)
{
    return QStringLiteral("Delivered to ") + shownText(name);
}

QString heldStatus(const QByteArray& name)
{
    const QString shown = shownText(name);
    // Each %1 takes the same argument, so for "bravo" the name appears twice: "bravo does not
    // answer; … when bravo is back."
    return QStringLiteral("%1 does not answer; the mail waits in the outbox and goes when %1 is back.").arg(shown);
}

QString blockedStatus(const QByteArray& name)
{
    return QStringLiteral("Not sent: %1's key has changed. See Peer details.").arg(shownText(name));
}

QString keyMismatchStatus(const QByteArray& name, const QHostAddress& address)
{
    // The two-argument arg fills %1 and %2 in one pass, so a name that itself contains "%2" is not
    // filled in again with the address.
    return QStringLiteral("Refused %1 at %2: it showed another key than the one pinned for %1. See Peer details.")
        .arg(shownText(name), address.toString());
}

QString linkOffStatus(const QString& why)
{
    return QStringLiteral("Kestro link off: ") + why;
}

QString unverifiedMailNotice(const QByteArray& name)
{
    return QStringLiteral("You have new mail from ") + shownText(name) + QStringLiteral(" (not verified)");
}

QString noConfirmationNote(const QByteArray& name)
{
    return QStringLiteral("%1 cannot confirm delivery (no Kestro link).").arg(shownText(name));
}

RowMark rowMarkOf(const std::optional<LinkPeerInfo>& peer)
{
    if (!peer)
        return {};
    const QString name = shownText(peer->name);
    // The checks run in order of urgency and only the first that matches is shown: a changed key
    // outranks Gone, and Gone outranks Verified.
    if (peer->keyChanged)
        return {Roster::Mark::KeyChanged,
                QStringLiteral("Warning: %1 now shows another key than the one pinned. Nothing goes over the link to "
                               "%1 until you accept the new key in Peer details.")
                    .arg(name)};
    if (peer->status == LinkPeerStatus::Gone)
        return {Roster::Mark::Gone, QStringLiteral("%1 has not been heard for a while.").arg(name)};
    if (peer->pin && peer->pin->verified)
        return {Roster::Mark::Verified,
                QStringLiteral("Kestro link, verified: mail to %1 is encrypted and confirmed.").arg(name)};
    return {Roster::Mark::Link, QStringLiteral("Kestro link: mail to %1 is encrypted and confirmed.").arg(name)};
}

QStringList peerDetailsLines(const QByteArray& name, const QByteArray& address, const std::optional<LinkPeerInfo>& peer,
                             const QString& shortCode)
{
    QStringList lines{QStringLiteral("Name: ") + shownText(name), QStringLiteral("Address: ") + displayText(address)};
    if (!peer) {
        lines << QStringLiteral("Kestro link: no");
        return lines;
    }
    lines << QStringLiteral("Kestro link: yes");
    // A changed key shows CHANGED even when the old pin was verified.
    if (peer->keyChanged)
        lines << QStringLiteral("Key: CHANGED");
    else if (!peer->pin)
        lines << QStringLiteral("Key: not yet pinned");
    else
        lines << (peer->pin->verified ? QStringLiteral("Key: verified") : QStringLiteral("Key: pinned"));
    lines << (peer->status == LinkPeerStatus::Gone ? QStringLiteral("Status: gone") : QStringLiteral("Status: here"));
    // An empty code means no fingerprint is known for the name, and then the line is left out.
    if (!shortCode.isEmpty())
        lines << QStringLiteral("Short code: ") + shortCode;
    return lines;
}
