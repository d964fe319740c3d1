#include "core/MailAlerts.h"

#include <gtest/gtest.h>

TEST(MailAlerts, TrayTipCountsNewMail)
{
    EXPECT_EQ(QStringLiteral("Kestro"), trayTip(0));
    EXPECT_EQ(QStringLiteral("Kestro - 1 new mail"), trayTip(1));
    EXPECT_EQ(QStringLiteral("Kestro - 12 new mails"), trayTip(12));
}

TEST(MailAlerts, NotificationNamesTheSenderAndCountsFromTwo)
{
    const MailNotificationText one = mailNotificationText("b\xf6rje", 1);
    EXPECT_EQ(QStringLiteral("New mail from \u2068b\u00f6rje\u2069"), one.summary);
    EXPECT_EQ(QString(), one.body);
    const MailNotificationText three = mailNotificationText("alice", 3);
    EXPECT_EQ(QStringLiteral("New mail from \u2068alice\u2069"), three.summary);
    EXPECT_EQ(QStringLiteral("3 new mails since Messages was last opened"), three.body);
}
