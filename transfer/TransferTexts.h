#pragma once

#include "transfer/TransferService.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// What the program says about file transfers, in the user's words. Peer
// names are shown as every received name is (shownText); offered file
// names are shown so that no character in them can hide or reorder
// anything (shownFileName).

// 0 bytes, 999 bytes, 1.0 kB, 12.4 MB, 2.1 GB: powers of 1000, as the
// desktop's file manager counts.
QString sizeText(qint64 bytes);
QString speedText(double bytesPerSecond);
// "1 min 05 s left"; empty when it cannot be told (no speed yet).
QString timeLeftText(qint64 bytesLeft, double bytesPerSecond);

// A name from an offer: control characters visible, direction overrides
// and isolates shown as U+FFFD (they could make "gpj.exe" read as "exe.jpg").
QString shownFileName(const QString& name);

// "report.pdf", "report.pdf and notes.txt", "report.pdf, notes.txt and 3 more".
QString namesText(const QStringList& names);

// The question the user answers: who offers what, and where it goes.
QString offerQuestion(const TransferInfo& offer, const QString& folder);
inline constexpr char kAcceptAnswer[] = "Accept";
inline constexpr char kDeclineAnswer[] = "Decline";

struct TransferNotificationText {
    QString summary;
    QString body;
};
TransferNotificationText offerNotificationText(const TransferInfo& offer);
// A transfer ended, well or not.
TransferNotificationText endedNotificationText(const TransferInfo& transfer);

// A row of the Transfers window: "To bravo: report.pdf" / "From bravo: ...".
QString transferTitle(const TransferInfo& transfer);
// Where the row stands: "Waiting for bravo to accept", "12.4 MB of 40.0 MB,
// 11.2 MB/s, 3 s left", "Done", "Declined by bravo", the reason it failed.
QString transferStateText(const TransferInfo& transfer);
// Per cent done of the whole transfer (0 to 100).
int percentDone(const TransferProgress& progress);

// The tray icon's tip while transfers run: "Kestro — receiving 45% from
// bravo", or for several "Kestro — 3 transfers, 45%". Empty when none runs.
QString transfersTip(const QList<TransferInfo>& transfers);

// Files dropped on a computer that cannot take them.
QString noFilesStatus(const QByteArray& name);
