/*
 * Tests the store of received mail ids, which keeps ids per sender in a file at the given path:
 * load must succeed before record and contains are used, and a new instance on the same path sees
 * what an earlier one recorded. The tests also check that only the newest kKept ids survive, that
 * a line cut short at the file's end is skipped without losing earlier ids, and that a file in
 * another format makes load fail with an error naming the path.
 */
#include "link/ReceivedMailIds.h"

#include "link/LinkFrame.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Builds a distinct id of kMailIdSize bytes for n below 65536: every byte is the same filler
// except the first two, which hold n's low and high byte, so idOf(258) starts with 0x02, 0x01.
QByteArray idOf(int n)
{
    QByteArray id(kMailIdSize, '\x5a');
    id[0] = static_cast<char>(n & 0xFF);
    id[1] = static_cast<char>(n >> 8);
    return id;
}

} // namespace

TEST(ReceivedMailIds, RemembersIdsPerSenderAcrossALoad)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("received"));
    {
        ReceivedMailIds ids(path);
        ASSERT_TRUE(ids.load());
        EXPECT_TRUE(ids.record("bravo", idOf(1)));
        EXPECT_TRUE(ids.record("na me%", idOf(2)));
        EXPECT_TRUE(ids.contains("bravo", idOf(1)));
        EXPECT_FALSE(ids.contains("charlie", idOf(1))); // another sender's id is its own
    }
    ReceivedMailIds ids(path);
    ASSERT_TRUE(ids.load());
    EXPECT_TRUE(ids.contains("bravo", idOf(1)));
    EXPECT_TRUE(ids.contains("na me%", idOf(2)));
    EXPECT_FALSE(ids.contains("bravo", idOf(2)));
}

TEST(ReceivedMailIds, KeepsTheLastOnesOnlyAndTheFileBounded)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("received"));
    // Three times the limit plus five pushes the oldest ids out several times over; afterwards
    // only ids total - kKept through total - 1 should remain, which the checks below probe at both
    // edges.
    const int total = 3 * ReceivedMailIds::kKept + 5;
    {
        ReceivedMailIds ids(path);
        ASSERT_TRUE(ids.load());
        for (int i = 0; i < total; ++i)
            ASSERT_TRUE(ids.record("bravo", idOf(i)));
        EXPECT_EQ(ReceivedMailIds::kKept, ids.size());
    }
    // Bounds the file at about 40 bytes a line for twice the kept count, so dropped ids must not
    // pile up on disk.
    EXPECT_LE(QFileInfo(path).size(), 2 * ReceivedMailIds::kKept * 40 + 64);
    ReceivedMailIds ids(path);
    ASSERT_TRUE(ids.load());
    EXPECT_EQ(ReceivedMailIds::kKept, ids.size());
    EXPECT_FALSE(ids.contains("bravo", idOf(total - ReceivedMailIds::kKept - 1)));
    EXPECT_TRUE(ids.contains("bravo", idOf(total - ReceivedMailIds::kKept)));
    EXPECT_TRUE(ids.contains("bravo", idOf(total - 1)));
}

TEST(ReceivedMailIds, ALineCutShortIsPassedOverAndAForeignFileRefused)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("received"));
    {
        ReceivedMailIds ids(path);
        ASSERT_TRUE(ids.load());
        ASSERT_TRUE(ids.record("bravo", idOf(1)));
        ASSERT_TRUE(ids.record("bravo", idOf(2)));
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Cutting three bytes leaves the last line, the one holding idOf(2), incomplete.
    file.resize(file.size() - 3);
    file.close();
    {
        ReceivedMailIds ids(path);
        ASSERT_TRUE(ids.load());
        EXPECT_TRUE(ids.contains("bravo", idOf(1)));
        EXPECT_FALSE(ids.contains("bravo", idOf(2)));
        // Recording after the cut line, then reloading, checks that a line written after a broken
        // one is still read back.
        ASSERT_TRUE(ids.record("bravo", idOf(3)));
    }
    {
        ReceivedMailIds ids(path);
        ASSERT_TRUE(ids.load());
        EXPECT_TRUE(ids.contains("bravo", idOf(3)));
    }
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("something else entirely\n");
    file.close();
    ReceivedMailIds ids(path);
    QString error;
    EXPECT_FALSE(ids.load(&error));
    EXPECT_TRUE(error.contains(path));
}
