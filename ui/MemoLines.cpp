/*
 * Splits a text document into the user's lines and prices single characters on the wire.
 */
#include "ui/MemoLines.h"

#include "core/TextCodec.h"

#include <QTextBlock>
#include <QTextDocument>

QStringList memoLines(const QTextDocument& document)
{
    QStringList lines;
    // Block text, unlike toPlainText(), keeps no-break spaces as typed.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        lines += block.text().split(QChar::LineSeparator);
    return lines;
}

int wireCost(QStringView character)
{
    if (character.size() == 1
        && (character.front() == QChar::ParagraphSeparator || character.front() == QChar::LineSeparator))
        return 2;
    return static_cast<int>(wireText(character.toString()).size());
}
