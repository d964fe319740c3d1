/*
 * Checks the texts the user sees for transfers: sizes, speeds and time left, offered file names,
 * offer questions, end notifications and the tray tip. Each test builds TransferInfo values by
 * hand or with running, passes them to a text function and compares the whole string or its start
 * or end.
 */
#include "transfer/TransferTexts.h"

#include <gtest/gtest.h>

namespace {

// Only direction, peer, stage and byte progress are set; every other field keeps its default, so a
// test sets just what it needs on top.
TransferInfo running(TransferDirection direction, const QByteArray& peer, qint64 done, qint64 total)
{
    TransferInfo t;
    t.direction = direction;
    t.peer = peer;
    t.stage = TransferStage::Running;
    t.progress.bytesDone = done;
    t.progress.bytesTotal = total;
    return t;
}

} // namespace

TEST(TransferTexts, SizesSpeedsAndTimeLeft)
{
    // Units step by 1000 with one decimal: 999949 bytes is 999.949 kB and shows 999.9 kB, while
    // 999950 would round to 1000.0 kB and so moves up to 1.0 MB. The qint64 maximum, about 9.22e18
    // bytes, shows as 9.2 EB.
    const struct {
        qint64 bytes;
        const char* shown;
    } sizes[] = {
        {0, "0 bytes"},         {1, "1 byte"},
        {999, "999 bytes"},     {1000, "1.0 kB"},
        {999949, "999.9 kB"},   {999950, "1.0 MB"}, // rounds up into the next unit, never "1000.0 kB"
        {2147483648, "2.1 GB"}, {std::numeric_limits<qint64>::max(), "9.2 EB"},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(QString::fromUtf8(c.shown), sizeText(c.bytes)) << c.bytes;
    // Speed is given in bytes per second and uses the same units as sizes, followed by /s.
    EXPECT_EQ(QStringLiteral("11.2 MB/s"), speedText(11.2e6));

    // Time left is bytes left over speed, rounded up: 1 byte at 1e6 B/s is a millionth of a second
    // and shows 1 s. 65e6 bytes take 65 s, shown as 1 min 05 s with padded seconds; 4805 s is 1 h
    // 20 min 5 s, and the seconds are dropped once hours show.
    const struct {
        qint64 left;
        double speed;
        const char* shown;
    } times[] = {
        {100, 0, ""},         // no speed yet: nothing said
        {1, 1e6, "1 s left"}, // a part of a second is a second
        {59'000'000, 1e6, "59 s left"},
        {65'000'000, 1e6, "1 min 05 s left"},
        {4'805'000'000, 1e6, "1 h 20 min left"},
    };
    for (const auto& c : times)
        EXPECT_EQ(QString::fromUtf8(c.shown), timeLeftText(c.left, c.speed)) << c.left;
}

// Offered names come from another computer: nothing in them may reorder
// what is shown or pass for a line of its own.
TEST(TransferTexts, OfferedNamesCannotDisguiseThemselves)
{
    // U+2068 opens a first-strong isolate and U+2069 closes it; every shown name is wrapped in the
    // pair, so its letters cannot reorder the text around it.
    const QString isolate = QStringLiteral("\u2068");
    const QString pop = QStringLiteral("\u2069");
    EXPECT_EQ(isolate + QStringLiteral("report.pdf") + pop, shownFileName(QStringLiteral("report.pdf")));
    // The right-to-left override U+202E and isolate marks inside a name become U+FFFD, so the name
    // shows in stored order and cannot close the outer isolate early.
    EXPECT_EQ(isolate + QStringLiteral("photo\uFFFDgpj.exe") + pop,
              shownFileName(QStringLiteral("photo\u202Egpj.exe")));
    EXPECT_EQ(isolate + QStringLiteral("a\uFFFDb\uFFFDc") + pop, shownFileName(QStringLiteral("a\u2066b\u2069c")));
    EXPECT_FALSE(shownFileName(QStringLiteral("two\nlines")).contains(QLatin1Char('\n')));

    // Removing the isolate marks lets the joined list be compared as plain text; five names show
    // the first two and count the remaining three.
    const auto plain = [&](QString s) { return s.remove(isolate).remove(pop); };
    EXPECT_EQ(QStringLiteral("a"), plain(namesText({QStringLiteral("a")})));
    EXPECT_EQ(QStringLiteral("a and b"), plain(namesText({QStringLiteral("a"), QStringLiteral("b")})));
    EXPECT_EQ(QStringLiteral("a, b and 3 more"), plain(namesText({"a", "b", "c", "d", "e"})));
}

TEST(TransferTexts, WhatTheUserIsAskedAndTold)
{
    TransferInfo offer;
    offer.direction = TransferDirection::Receiving;
    offer.peer = "bravo";
    offer.names = {QStringLiteral("photos")};
    offer.fileCount = 120;
    offer.totalSize = 48'300'000;
    offer.stage = TransferStage::Offered;
    // The question ends with the target folder as given, so the user sees where the files will
    // land.
    const QString question = offerQuestion(offer, QStringLiteral("/home/a/Downloads/Kestro"));
    EXPECT_TRUE(question.contains(QStringLiteral("offers you")));
    EXPECT_TRUE(question.contains(QStringLiteral("120 files, 48.3 MB")));
    EXPECT_TRUE(question.endsWith(QStringLiteral("Accept them into /home/a/Downloads/Kestro?")));
    EXPECT_TRUE(offerNotificationText(offer).summary.endsWith(QStringLiteral("offers you files")));

    const struct {
        const char* name;
        TransferDirection direction;
        TransferStage stage;
        QString sentence;
        const char* summaryEnd;
    } ends[] = {
        {"sent", TransferDirection::Sending, TransferStage::Done, {}, "received your files"},
        {"arrived", TransferDirection::Receiving, TransferStage::Done, {}, "arrived"},
        {"declined", TransferDirection::Sending, TransferStage::Declined, {}, "declined your files"},
        {"failed", TransferDirection::Receiving, TransferStage::Failed, QStringLiteral("The disk is full."),
         "did not arrive"},
        {"cancelled", TransferDirection::Sending, TransferStage::Cancelled, QStringLiteral("Cancelled by bravo."),
         "not sent"},
    };
    // Each end stage is checked on a copy of the offer; where a sentence is set it must come
    // through as the body word for word, and other bodies are not checked.
    for (const auto& c : ends) {
        SCOPED_TRACE(c.name);
        TransferInfo t = offer;
        t.direction = c.direction;
        t.stage = c.stage;
        t.sentence = c.sentence;
        t.folder = QStringLiteral("/in");
        const TransferNotificationText shown = endedNotificationText(t);
        EXPECT_TRUE(shown.summary.endsWith(QString::fromUtf8(c.summaryEnd))) << shown.summary.toStdString();
        if (!c.sentence.isEmpty()) {
            EXPECT_EQ(c.sentence, shown.body);
        }
    }

    // 12.4e6 of 40e6 bytes leaves 27.6e6; at 11.2e6 B/s that is about 2.46 s, rounded up to 3 s
    // left.
    TransferInfo t = running(TransferDirection::Receiving, "bravo", 12'400'000, 40'000'000);
    t.bytesPerSecond = 11.2e6;
    EXPECT_EQ(QStringLiteral("12.4 MB of 40.0 MB, 11.2 MB/s, 3 s left"), transferStateText(t));
}

TEST(TransferTexts, TheTrayTipSumsWhatRuns)
{
    // No transfers, or only ended ones, give no tip at all.
    EXPECT_EQ(QString(), transfersTip({}));
    TransferInfo ended = running(TransferDirection::Sending, "alpha", 10, 10);
    ended.stage = TransferStage::Done;
    EXPECT_EQ(QString(), transfersTip({ended}));
    const QList<TransferInfo> one = {ended, running(TransferDirection::Receiving, "bravo", 45, 100)};
    // A single running transfer is named: 45 of 100 bytes is 45%, and the peer is isolated like an
    // offered name.
    EXPECT_EQ(QStringLiteral("Kestro \u2014 receiving 45% from \u2068bravo\u2069"), transfersTip(one));
    // Running transfers are summed: 3e9 of 6e9 bytes is 50%, with totals far beyond the 32-bit
    // range.
    const QList<TransferInfo> two = {running(TransferDirection::Sending, "alpha", 0, 3'000'000'000),
                                     running(TransferDirection::Receiving, "bravo", 3'000'000'000, 3'000'000'000)};
    EXPECT_EQ(QStringLiteral("Kestro \u2014 2 transfers, 50%"), transfersTip(two)) << "no overflow past 2 GB";
}
