#pragma once

#include <QByteArray>

// The name a computer is first offered under: the user's full name from
// the account (the first comma-separated field of the GECOS field, where
// "&" stands for the login name with a capital first letter), else the
// login name; cut to maxBytes at a character boundary, so it fits the
// datagram's name field and stays valid UTF-8.
QByteArray proposedName(const QByteArray& gecos, const QByteArray& login, qsizetype maxBytes);

// The same for the user running this program; empty when the account
// cannot be read.
QByteArray accountName(qsizetype maxBytes);
