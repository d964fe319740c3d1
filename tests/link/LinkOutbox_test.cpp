#include "link/LinkOutbox.h"

#include "core/OwnFile.h"
#include "link/LinkFrame.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QByteArray idOf(int n)
{
    QByteArray id(kMailIdSize, '\0');
    id[0] = static_cast<char>(n & 0xFF);
    id[1] = static_cast<char>(n >> 8);
    return id;
}

class LinkOutboxTest : public ::testing::Test {
protected:
    QByteArray fileBytes() const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeBytes(const QByteArray& bytes) const
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    static QList<QByteArray> textsFor(const LinkOutbox& outbox, const QByteArray& name)
    {
        QList<QByteArray> texts;
        for (const QByteArray& id : outbox.idsFor(name))
            texts.append(outbox.find(id)->text);
        return texts;
    }

    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("outbox"));
};

} // namespace

TEST_F(LinkOutboxTest, KeepsMailPerNameInOrderAcrossALoad)
{
    LinkOutbox outbox(path);
    ASSERT_TRUE(outbox.load());
    static const char kBinary[] = "line\r\nwith \0 and \xff and a trailing LF\n";
    const QByteArray binary(kBinary, sizeof kBinary - 1);
    ASSERT_TRUE(outbox.add(idOf(1), "bravo", "first"));
    ASSERT_TRUE(outbox.add(idOf(2), "na me%", binary));
    ASSERT_TRUE(outbox.add(idOf(3), "bravo", ""));
    ASSERT_TRUE(outbox.add(idOf(4), "bravo", QByteArray(kMaxMailText, 'x')));
    EXPECT_TRUE(outbox.remove(idOf(1)));
    EXPECT_FALSE(outbox.remove(idOf(1)));
    EXPECT_FALSE(outbox.add(idOf(2), "bravo", "an id twice"));
    EXPECT_FALSE(outbox.add(idOf(5), "bravo", QByteArray(kMaxMailText + 1, 'x')));
    struct stat st = {};
    ASSERT_EQ(0, ::stat(QFile::encodeName(path).constData(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    LinkOutbox again(path);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(3, again.size());
    EXPECT_EQ((QList<QByteArray>{"", QByteArray(kMaxMailText, 'x')}), textsFor(again, "bravo"));
    EXPECT_EQ(QList<QByteArray>{binary}, textsFor(again, "na me%"));
    EXPECT_EQ(0, again.countFor("charlie"));
    EXPECT_EQ(0, again.deadRecords()); // the load compacted the acknowledged one away
}

TEST_F(LinkOutboxTest, ARecordCutShortAnywhereCostsOnlyThatRecord)
{
    {
        LinkOutbox outbox(path);
        ASSERT_TRUE(outbox.load());
        ASSERT_TRUE(outbox.add(idOf(1), "bravo", "kept"));
    }
    const QByteArray whole = fileBytes();
    {
        LinkOutbox outbox(path);
        ASSERT_TRUE(outbox.load());
        ASSERT_TRUE(outbox.add(idOf(2), "bravo", "cut\nshort"));
        ASSERT_TRUE(outbox.remove(idOf(1)));
    }
    const QByteArray withMore = fileBytes();
    // Every prefix of the records written after `whole`: a crash at any byte.
    for (qsizetype cut = whole.size(); cut < withMore.size(); ++cut) {
        SCOPED_TRACE(cut);
        writeBytes(withMore.first(cut));
        LinkOutbox outbox(path);
        ASSERT_TRUE(outbox.load());
        const QList<QByteArray> texts = textsFor(outbox, "bravo");
        const qsizetype secondEnds = withMore.indexOf("- ", whole.size());
        EXPECT_EQ(cut >= secondEnds ? (QList<QByteArray>{"kept", "cut\nshort"}) : QList<QByteArray>{"kept"}, texts);
        // What was left is whole again, and new mail is read back after it.
        ASSERT_TRUE(outbox.add(idOf(3), "bravo", "after"));
        LinkOutbox reread(path);
        ASSERT_TRUE(reread.load());
        EXPECT_EQ(texts + QList<QByteArray>{"after"}, textsFor(reread, "bravo"));
    }
}

TEST_F(LinkOutboxTest, ATornTextIsToldFromAWholeOne)
{
    {
        LinkOutbox outbox(path);
        ASSERT_TRUE(outbox.load());
        ASSERT_TRUE(outbox.add(idOf(1), "bravo", "first"));
        ASSERT_TRUE(outbox.add(idOf(2), "bravo", "second"));
    }
    QByteArray bytes = fileBytes();
    bytes[bytes.lastIndexOf("second")] = 'S';
    writeBytes(bytes);
    LinkOutbox outbox(path);
    ASSERT_TRUE(outbox.load());
    EXPECT_EQ(QList<QByteArray>{"first"}, textsFor(outbox, "bravo"));
}

TEST_F(LinkOutboxTest, AcknowledgedMailIsCompactedAwayOnceMostOfTheFileIsDead)
{
    LinkOutbox outbox(path);
    ASSERT_TRUE(outbox.load());
    const QByteArray text(1000, 'm');
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(outbox.add(idOf(i), "bravo", text));
    const qint64 full = QFileInfo(path).size();
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(outbox.remove(idOf(i)));
    EXPECT_LT(outbox.deadRecords(), 40);
    EXPECT_LT(QFileInfo(path).size(), full * 6 / 10);
    for (int i = 60; i < 100; ++i)
        ASSERT_TRUE(outbox.remove(idOf(i)));
    EXPECT_EQ(0, outbox.size());
    EXPECT_EQ(QByteArray("kestro-link-outbox 1\n"), fileBytes());
}

TEST_F(LinkOutboxTest, RefusesWhatIsNotItsOwnFile)
{
    struct Case {
        const char* name;
        std::function<void(const QString&)> plant;
    };
    const Case cases[] = {
        {"a symbolic link",
         [](const QString& p) { QFile::link(QDir(QFileInfo(p).path()).filePath(QStringLiteral("elsewhere")), p); }},
        {"a folder", [](const QString& p) { QDir().mkdir(p); }},
        {"another format",
         [](const QString& p) {
             QFile file(p);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("kestro-link-outbox 2\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString target = folder.filePath(QStringLiteral("outbox"));
        c.plant(target);
        LinkOutbox outbox(target);
        QString error;
        EXPECT_FALSE(outbox.load(&error));
        EXPECT_TRUE(error.contains(target)) << error.toStdString();
        EXPECT_FALSE(outbox.add(idOf(1), "bravo", "nowhere to keep it", &error));
        EXPECT_FALSE(QFileInfo(folder.filePath(QStringLiteral("elsewhere"))).exists());
    }
}
