#pragma once

#include "core/TextCodec.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstring>

// Sentences for the person receiving or sending, about a file or folder
// whose name came from the other computer (so it is shown as such).
inline QString fileErrorSentence(const QString& doing, const QByteArray& name, int error)
{
    if (error == ENOSPC || error == EDQUOT)
        return QStringLiteral("The disk is full: %1 \"%2\" failed.").arg(doing, shownText(name));
    return QStringLiteral("%1 \"%2\" failed: %3.")
        .arg(doing.left(1).toUpper() + doing.mid(1), shownText(name), QString::fromLocal8Bit(std::strerror(error)));
}
