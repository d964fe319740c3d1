/*
 * Checks the wording of the tray tip for a new-mail count, and what mailNotificationText makes
 * from MailNotificationFacts (sender, address, raw text bytes, count, hide flag and an unverified
 * flag): a summary naming the sender and a body with the text's start, the sending address and,
 * from two mails on, the count. Names and text are wrapped in Unicode isolates (U+2068 first
 * strong isolate, U+2069 pop directional isolate) so their direction cannot spill into the fixed
 * words, their bytes are shown as Windows-1252, control characters become visible symbols, and a
 * long text is cut at kNotifiedTextChars with an ellipsis after the isolate.
 */
#include "core/MailAlerts.h"

#include <gtest/gtest.h>

TEST(MailAlerts, TrayTipCountsNewMail)
{
    // Zero gives the bare name; one is singular, any other count plural.
    EXPECT_EQ(QStringLiteral("Kestro"), trayTip(0));
    EXPECT_EQ(QStringLiteral("Kestro - 1 new mail"), trayTip(1));
    EXPECT_EQ(QStringLiteral("Kestro - 12 new mails"), trayTip(12));
}

TEST(MailAlerts, NotificationNamesTheSenderAndShowsTextStartAndAddress)
{
    const QString fsi = QStringLiteral("\u2068");
    const QString pdi = QStringLiteral("\u2069");
    // Four characters past the limit, so the cut must drop exactly "TAIL".
    const QByteArray longText = QByteArray(kNotifiedTextChars, 'x') + "TAIL";
    // A character beyond the BMP exactly at the cut: kept whole or left out whole.
    const QByteArray pairAtCut = QByteArray(kNotifiedTextChars - 1, 'y') + "\xf0\x9f\x93\xac" + "z";
    // In the facts the fifth value hides the text and the sixth, where given, marks the name as
    // received outside its pinned link; the body then opens with a warning line instead of the
    // text.
    const struct {
        const char* name;
        MailNotificationFacts facts;
        QString summary;
        QString body;
    } cases[] = {
        {"one mail: its text, then the address",
         {"alice", "10.0.0.7", "hello there", 1, false},
         "New mail from " + fsi + "alice" + pdi,
         fsi + "hello there" + pdi + "\nSent from 10.0.0.7"},
        {"names and texts in Windows-1252 are shown as such",
         {"b\xf6rje", "10.0.0.8", "gr\xfc\xdf", 1, false},
         "New mail from " + fsi + "b\u00f6rje" + pdi,
         fsi + "gr\u00fc\u00df" + pdi + "\nSent from 10.0.0.8"},
        {"line breaks and controls stay visible on one line",
         {"alice", "10.0.0.7", "one\r\ntwo\x1b[31m\x07", 1, false},
         "New mail from " + fsi + "alice" + pdi,
         fsi + "one\u21b5two\u241b[31m\u2407" + pdi + "\nSent from 10.0.0.7"},
        {"a bidi override ends with the isolate, before the address",
         {"alice", "10.0.0.7",
          "abc\xe2\x80\xae"
          "def",
          1, false},
         "New mail from " + fsi + "alice" + pdi,
         fsi
             + "abc\u202e"
               "def"
             + pdi + "\nSent from 10.0.0.7"},
        {"markup is text here: the notifier escapes it",
         {"<b>x</b>", "10.0.0.7", "<a href='http://e/'>&amp;</a>", 1, false},
         "New mail from " + fsi + "<b>x</b>" + pdi,
         fsi + "<a href='http://e/'>&amp;</a>" + pdi + "\nSent from 10.0.0.7"},
        {"a long text is cut with an ellipsis",
         {"alice", "10.0.0.7", longText, 1, false},
         "New mail from " + fsi + "alice" + pdi,
         fsi + QString(kNotifiedTextChars, 'x') + pdi + "\u2026\nSent from 10.0.0.7"},
        {"a pair at the cut is kept whole",
         {"alice", "10.0.0.7", pairAtCut, 1, false},
         "New mail from " + fsi + "alice" + pdi,
         fsi + QString(kNotifiedTextChars - 1, 'y') + "\U0001F4EC" + pdi + "\u2026\nSent from 10.0.0.7"},
        {"an empty mail says so",
         {"alice", "10.0.0.7", "", 1, false},
         "New mail from " + fsi + "alice" + pdi,
         "(no text)\nSent from 10.0.0.7"},
        {"hidden text: sender and address only",
         {"alice", "10.0.0.7", "the secret", 1, true},
         "New mail from " + fsi + "alice" + pdi,
         "Sent from 10.0.0.7"},
        {"from the second new mail on, the count",
         {"alice", "10.0.0.7", "third", 3, false},
         "New mail from " + fsi + "alice" + pdi,
         fsi + "third" + pdi + "\nSent from 10.0.0.7\n3 new mails since Messages was last opened"},
        {"hidden text with a count",
         {"alice", "10.0.0.7", "the secret", 2, true},
         "New mail from " + fsi + "alice" + pdi,
         "Sent from 10.0.0.7\n2 new mails since Messages was last opened"},
        {"a pinned name outside its link is marked, first",
         {"alice", "10.0.0.9", "pay me", 1, true, true},
         "New mail from " + fsi + "alice" + pdi + " (not verified)",
         "Not verified: it did not come over " + fsi + "alice" + pdi
             + "'s Kestro link; anyone on the network can send mail under this name.\nSent from 10.0.0.9"},
    };
    // Expected bodies show that the ellipsis follows the closing isolate, that "(no text)" carries
    // no isolates, that markup and the bidi override are kept as they are, and that a count of 1
    // adds no count line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailNotificationText text = mailNotificationText(c.facts);
        EXPECT_EQ(c.summary, text.summary);
        EXPECT_EQ(c.body, text.body);
        // When the text is hidden, its bytes must appear nowhere in the body, not only outside the
        // isolates.
        if (c.facts.hideText) {
            EXPECT_FALSE(text.body.contains(QString::fromLatin1(c.facts.text)));
        }
    }
}
