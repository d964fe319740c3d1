/*
 * Checks MailNotices, which turns arriving mail (announce, by sender name) and refused mail
 * (refused, by address) into desktop notices through notices().showNotice(key, text, onClosed) and
 * beeps. Up to kMaxSingles mails each get their own notice and three beeps; beyond that, mail is
 * folded into one notice under key 0 that counts mails and lists names or addresses in order of
 * first appearance, cut near kMaxNamesChars with "and others", and beeps at most three times a
 * second by the clock given in milliseconds. Confirming a notice runs its onClosed, which lets
 * MailNotices open new singles or start a new fold count.
 */
#include "core/MailNotices.h"
#include "core/Notices.h"

#include <gtest/gtest.h>

#include <QMap>

#include <functional>

namespace {

// Records notices as a desktop keeps them: open until the test confirms one.
class MailNoticesTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_saved = notices();
        notices() = {};
        notices().beep = [this] { ++beeps; };
        // A key already open only has its text replaced and keeps its first onClosed, as a desktop
        // updates a notice in place; shown counts every call either way.
        notices().showNotice = [this](int key, const QString& text, std::function<void()> onClosed) {
            ++shown;
            if (open.contains(key)) {
                open[key].text = text;
                return;
            }
            open.insert(key, {text, std::move(onClosed)});
        };
    }
    void TearDown() override { notices() = m_saved; }

    void confirm(int key)
    {
        // The notice is removed before its callback runs, so that anything it reopens starts as a
        // new entry.
        const auto closed = open.take(key).onClosed;
        if (closed)
            closed();
    }
    QStringList texts() const
    {
        QStringList list;
        for (const auto& n : open)
            list += n.text;
        return list;
    }

    struct Open {
        QString text;
        std::function<void()> onClosed;
    };
    QMap<int, Open> open;
    int beeps = 0;
    int shown = 0;
    std::int64_t now = 0;
    MailNotices mail{[this] { return now; }};

private:
    Notices m_saved;
};

TEST_F(MailNoticesTest, AFloodLeavesFiveWindowsAndFoldsTheRest)
{
    for (int i = 0; i < 1000; ++i)
        mail.announce("peer" + QByteArray::number(i % 3));
    ASSERT_EQ(open.size(), MailNotices::kMaxSingles + 1);
    const QStringList shownTexts = texts();
    EXPECT_EQ(shownTexts.count(QStringLiteral("You have new mail from \u2068peer0\u2069")), 2);
    EXPECT_TRUE(shownTexts.contains(QStringLiteral("You have new mail from \u2068peer1\u2069")));
    EXPECT_TRUE(shownTexts.contains(
        QStringLiteral("996 more new mails arrived, from \u2068peer1\u2069, \u2068peer2\u2069 and \u2068peer0\u2069")));
    // Every announce happens at now = 0, so the folded mails add no beep inside that first second.
    EXPECT_EQ(beeps, 3 * MailNotices::kMaxSingles) << "a triple for each single notice; none more within the second";
}

TEST_F(MailNoticesTest, FoldedMailBeepsOncePerSecond)
{
    for (int i = 0; i < MailNotices::kMaxSingles; ++i)
        mail.announce("a");
    EXPECT_EQ(beeps, 3 * MailNotices::kMaxSingles) << "each mail the user can follow gets its three beeps";
    beeps = 0;
    // The singles beeped at time 0; folded mail every 10 ms up to 4990 ms beeps once at each full
    // second after that, which gives 4 triples.
    for (now = 0; now < 5000; now += 10)
        mail.announce("a");
    EXPECT_EQ(beeps, 3 * 4) << "at 1, 2, 3 and 4 seconds";
}

TEST_F(MailNoticesTest, ConfirmingNoticesMakesRoomForSingleOnesAgain)
{
    for (int i = 0; i < 6; ++i)
        mail.announce("a");
    ASSERT_TRUE(mail.foldOpen());
    const int fold = 0;
    ASSERT_TRUE(open.contains(fold));
    // Six arrivals leave kMaxSingles singles, and the two beyond them are folded.
    EXPECT_EQ(open[fold].text, QStringLiteral("2 more new mails arrived, from \u2068a\u2069"));
    // While the folded notice is open, new mail joins it even when a single one closed.
    confirm(open.lastKey());
    mail.announce("b");
    EXPECT_EQ(open[fold].text, QStringLiteral("3 more new mails arrived, from \u2068a\u2069 and \u2068b\u2069"));
    // Closing the fold resets its count and list, so "c" takes the slot a closed single freed, and
    // "d", finding every slot full again, starts a fold counting from 1.
    confirm(fold);
    EXPECT_FALSE(mail.foldOpen());
    mail.announce("c");
    EXPECT_TRUE(texts().contains(QStringLiteral("You have new mail from \u2068c\u2069")));
    mail.announce("d");
    EXPECT_EQ(open[fold].text, QStringLiteral("1 more new mail arrived, from \u2068d\u2069")) << "a new count";
}

TEST(MailNoticesText, NamesAsFarAsTheyFit)
{
    // The names are joined with ", " and a final " and "; with the third argument true, " and
    // others" is added instead; bytes such as \xe9 are shown as é.
    EXPECT_EQ(MailNotices::foldText(1, {"alpha"}, false),
              QStringLiteral("1 more new mail arrived, from \u2068alpha\u2069"));
    EXPECT_EQ(
        MailNotices::foldText(7, {"alpha", "beta", "gamma"}, false),
        QStringLiteral("7 more new mails arrived, from \u2068alpha\u2069, \u2068beta\u2069 and \u2068gamma\u2069"));
    EXPECT_EQ(MailNotices::foldText(70, {"alpha", "beta"}, true),
              QStringLiteral("70 more new mails arrived, from \u2068alpha\u2069, \u2068beta\u2069 and others"));
    EXPECT_EQ(MailNotices::foldText(2, {"caf\xe9"}, false),
              QStringLiteral("2 more new mails arrived, from \u2068caf\u00e9\u2069"))
        << "names are decoded for display like everywhere else";
}

TEST_F(MailNoticesTest, AThousandDistinctSendersKeepTheTextShort)
{
    for (int i = 0; i < 1000; ++i)
        mail.announce("sender-with-a-long-name-" + QByteArray::number(i));
    // The fold's list starts with sender 4, the first one folded, and stays under kMaxNamesChars +
    // 60 characters however many names arrive.
    const QString fold = open[0].text;
    EXPECT_TRUE(
        fold.startsWith(QStringLiteral("996 more new mails arrived, from \u2068sender-with-a-long-name-4\u2069, ")));
    EXPECT_TRUE(fold.endsWith(QStringLiteral(" and others")));
    EXPECT_LT(fold.size(), MailNotices::kMaxNamesChars + 60);
}

TEST_F(MailNoticesTest, RefusedMailIsCountedByAddressInTheFoldedNoticeWithoutABeep)
{
    // Fills every single slot and folds two mails, so the fold is open before the refusals arrive.
    for (int i = 0; i < MailNotices::kMaxSingles + 2; ++i)
        mail.announce("alpha");
    beeps = 0;
    for (int i = 0; i < 950; ++i)
        mail.refused(i % 2 ? "10.0.0.3" : "10.0.0.4");
    EXPECT_EQ(open[0].text,
              QStringLiteral("2 more new mails arrived, from \u2068alpha\u2069\n"
                             "950 mails were refused and not stored, from 10.0.0.4 and 10.0.0.3"));
    EXPECT_EQ(beeps, 0);
    EXPECT_EQ(open.size(), MailNotices::kMaxSingles + 1) << "no window more";

    // Closing the fold clears both counts; a lone refusal then opens it with the refusal line
    // only, and later mail comes in as a first line above it because the singles are still open.
    confirm(0);
    mail.refused("10.0.0.9");
    EXPECT_EQ(open[0].text, QStringLiteral("1 mail was refused and not stored, from 10.0.0.9")) << "a new count";
    mail.announce("beta");
    EXPECT_EQ(open[0].text,
              QStringLiteral("1 more new mail arrived, from \u2068beta\u2069\n"
                             "1 mail was refused and not stored, from 10.0.0.9"));
}

TEST(MailNoticesText, RefusedAddressesAsFarAsTheyFit)
{
    // Same form as foldText, except that addresses are not wrapped in isolates.
    EXPECT_EQ(MailNotices::refusedText(3, {"10.0.0.3", "10.0.0.4"}, true),
              QStringLiteral("3 mails were refused and not stored, from 10.0.0.3, 10.0.0.4 and others"));
}

TEST_F(MailNoticesTest, AFloodFromThousandsOfAddressesKeepsTheTextShort)
{
    for (int i = 0; i < 5000; ++i)
        mail.refused("10.1." + QByteArray::number(i / 250) + "." + QByteArray::number(i % 250));
    EXPECT_TRUE(open[0].text.startsWith(QStringLiteral("5000 mails were refused and not stored, from 10.1.0.0, ")));
    EXPECT_TRUE(open[0].text.endsWith(QStringLiteral(" and others")));
    EXPECT_LT(open[0].text.size(), MailNotices::kMaxNamesChars + 60);
}

} // namespace
