/*
 * Checks EntryLine, a line edit that counts the UTF-8 bytes of its text against a 499-byte chat
 * line. Its counter names the bytes left, or says Full. Input that would go past the limit is
 * refused whole, with one beep and a refusal text. Pastes lose their NULs. The NoticeRecorder
 * counts the beeps.
 */
#include "ui/EntryLine.h"

#include "tests/support/KeyInput.h"
#include "tests/support/NoticeRecorder.h"

#include <QApplication>
#include <QClipboard>

#include <gtest/gtest.h>

#include <functional>

namespace {

using testsupport::pressKey;

// In UTF-8, ж takes 2 bytes and the emoji takes 4, although it is two UTF-16 units.
const QString kCyrillic = QStringLiteral("\u0436");  // 2 bytes
const QString kEmoji = QStringLiteral("\U0001F600"); // a surrogate pair, 4 bytes

class EntryLineTest : public testing::Test {
protected:
    testsupport::NoticeRecorder recorder;
    EntryLine line;
};

TEST_F(EntryLineTest, TheRightEndSaysHowManyBytesAChatLineStillTakes)
{
    // Worked counts: six ж are 12 bytes, which leaves 487. Exactly 498 bytes gives the singular "1
    // byte left", and 497 + 2 = 499 reads Full. None of these may beep or leave a refusal.
    const struct {
        const char* name;
        QString typed;
        QString counter;
    } cases[] = {
        {"empty", QString(), QStringLiteral("499 bytes left")},
        {"ASCII", QStringLiteral("hello"), QStringLiteral("494 bytes left")},
        {"Cyrillic", kCyrillic.repeated(6), QStringLiteral("487 bytes left")},
        {"emoji", kEmoji, QStringLiteral("495 bytes left")},
        {"one byte left", QString(498, QLatin1Char('a')), QStringLiteral("1 byte left")},
        {"full", QString(497, QLatin1Char('a')) + kCyrillic, QStringLiteral("Full")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        line.clear();
        line.insert(c.typed);
        EXPECT_EQ(line.text(), c.typed);
        EXPECT_EQ(line.counterText(), c.counter);
        EXPECT_TRUE(line.refusal().isEmpty());
    }
    EXPECT_EQ(recorder.beeps, 0);
}

TEST_F(EntryLineTest, WhatGoesBeyondIsRefusedWholeAndSaysBy)
{
    // Each case goes exactly one byte past 499: 499 + 1, 498 + 2 and 496 + 4. The paste is 539 × 2
    // + 1 = 1079 bytes into an empty line, and 1079 - 499 = 580.
    const struct {
        const char* name;
        QString before;
        std::function<void(EntryLine&)> input;
        QString refusal;
    } cases[] = {
        {"a letter on a full line", QString(499, QLatin1Char('a')),
         [](EntryLine& l) { pressKey(&l, Qt::Key_B, QStringLiteral("b")); },
         QStringLiteral("1 byte too long: nothing was added.")},
        {"a Cyrillic letter one byte short", QString(498, QLatin1Char('a')), [](EntryLine& l) { l.insert(kCyrillic); },
         QStringLiteral("1 byte too long: nothing was added.")},
        {"an emoji three bytes short", QString(496, QLatin1Char('a')), [](EntryLine& l) { l.insert(kEmoji); },
         QStringLiteral("1 byte too long: nothing was added.")},
        {"a long Cyrillic paste", QString(),
         [](EntryLine& l) {
             QApplication::clipboard()->setText(QString(539, QChar(0x0436)) + QStringLiteral("!"));
             l.paste();
         },
         QStringLiteral("580 bytes too long: nothing was added.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        line.setText(c.before);
        // end(false) puts the cursor after the text without selecting anything, so the input is
        // added rather than replacing a selection.
        line.end(false);
        // Cleared here, so only the beep caused by this case's input is counted.
        recorder.clear();

        c.input(line);

        EXPECT_EQ(line.text(), c.before) << "nothing of it was taken";
        EXPECT_EQ(line.refusal(), c.refusal);
        EXPECT_EQ(recorder.beeps, 1);
    }
}

TEST_F(EntryLineTest, APasteThatFitsIsTakenWholeAndNulsAreDropped)
{
    line.setText(QString(495, QLatin1Char('a')));
    line.end(false);
    QApplication::clipboard()->setText(kEmoji);
    line.paste();
    // 495 + 4 = 499, so the emoji fits exactly and the line is Full.
    EXPECT_EQ(line.text(), QString(495, QLatin1Char('a')) + kEmoji);
    EXPECT_EQ(line.counterText(), QStringLiteral("Full"));

    // A receiver would stop at a NUL and lose what follows it.
    line.clear();
    // The NUL is removed and the text around it joined. Nothing else is refused, and there is no
    // beep.
    QApplication::clipboard()->setText(QStringLiteral("before") + QChar(u'\0') + QStringLiteral("after"));
    line.paste();
    EXPECT_EQ(line.text(), QStringLiteral("beforeafter"));
    EXPECT_EQ(recorder.beeps, 0);
}

TEST_F(EntryLineTest, SelectedTextMakesRoomForWhatReplacesIt)
{
    line.setText(QString(499, QLatin1Char('a')));
    line.setSelection(0, 2);
    // The two selected bytes are replaced by a 2-byte letter, so a line that was full still takes
    // it: 497 + 2 = 499.
    line.insert(kCyrillic);
    EXPECT_EQ(line.text(), kCyrillic + QString(497, QLatin1Char('a')));
    EXPECT_EQ(line.counterText(), QStringLiteral("Full"));
}

} // namespace
