/*
 * Tests how offered paths are checked and where received files and folders land.
 * offeredPathProblem and numberedName are tested from tables. The ReceiveFolderTest fixture opens
 * a ReceiveFolder on an empty "in" folder that sits beside an "outside" folder holding one file,
 * so each test can prove nothing escaped. Files go through placeFile, then PartFile::write, then
 * finish. A folder must be placed before anything inside it. A later ReceiveFolder on the same
 * place maps earlier placements back with adoptFolder and reopenFile, then carries on.
 */
#include "transfer/SafeNames.h"

#include "tests/transfer/TransferTestFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <unistd.h>

namespace {

// A well-formed hash for calls that must be refused because of their path. No content is ever
// written against it, so its value plays no part.
const QByteArray kHash = Sha256::of("");

// Concatenates `part` `times` times; zero or fewer gives an empty array. For example,
// repeated("d/", 63) + "f" has 64 components.
QByteArray repeated(const QByteArray& part, int times)
{
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

// A receiving folder "in" beside a folder "outside" that nothing may reach.
class ReceiveFolderTest : public testing::Test {
protected:
    // A failed ASSERT here stops SetUp, and gtest then skips the test body. The "secret" file is
    // what every link and climb test checks is still intact.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("in")));
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("outside")));
        ASSERT_TRUE(writeFileBytes(outside("secret"), "keep me"));
        QString error;
        // Opened on the real "in" folder. The link tests build their own links around this path,
        // not through it.
        m_folder = ReceiveFolder::open(m_dir.filePath(QStringLiteral("in")), &error);
        ASSERT_TRUE(m_folder) << error.toStdString();
    }

    // Native bytes of "in", or of a path below it. An empty `relative` yields the folder itself,
    // which suits symlink() targets and other raw POSIX calls.
    QByteArray in(const QByteArray& relative = {}) const
    {
        return nativeOf(m_dir.filePath(QStringLiteral("in"))) + (relative.isEmpty() ? "" : "/" + relative);
    }
    QByteArray outside(const QByteArray& relative = {}) const
    {
        return nativeOf(m_dir.filePath(QStringLiteral("outside"))) + (relative.isEmpty() ? "" : "/" + relative);
    }
    // Both trees come back as maps that tests compare against fileTree(...) lists, where a folder
    // shows as "dir".
    QMap<QByteArray, QByteArray> outsideTree() const { return treeOf(m_dir.filePath(QStringLiteral("outside"))); }
    QMap<QByteArray, QByteArray> inTree() const { return treeOf(m_dir.filePath(QStringLiteral("in"))); }

    // Places an offered file and completes it with `content`.
    QByteArray receive(const QByteArray& offered, const QByteArray& content)
    {
        QString error;
        // The hash is taken over the whole content, and the size is its byte count. On refusal
        // this returns an empty array, so the caller's EXPECT_EQ fails instead of dereferencing an
        // empty optional.
        std::optional<PartFile> part = m_folder->placeFile(offered, content.size(), Sha256::of(content), &error);
        EXPECT_TRUE(part) << error.toStdString();
        if (!part)
            return {};
        EXPECT_TRUE(part->write(0, content)) << part->error().toStdString();
        // placedPath() is read after finish(). The tests therefore expect the final name relative
        // to "in", never a part name.
        EXPECT_TRUE(part->finish(false)) << part->error().toStdString();
        return part->placedPath();
    }

    // m_folder is declared after m_dir, so it is destroyed first, while the temporary folder still
    // exists.
    QTemporaryDir m_dir;
    std::unique_ptr<ReceiveFolder> m_folder;
};

} // namespace

TEST(SafeNames, OfferedPathsAreCheckedForEveryRoute)
{
    // Each row pairs a path with the one problem expected. Literals such as "a\x01" "b" are split
    // because a \x escape would otherwise swallow the hex digit 'b'. The limits are checked at
    // both edges: 255 vs 256 bytes for a component, 64 vs 65 components, and 4096 vs 4097 bytes
    // overall. For the last, 32 × (127 + 1) + 1 = 4097. The 10,000-level row is 19,999 bytes long.
    // Its expected TooLong shows that the byte limit is reported ahead of depth when both are
    // exceeded.
    const struct Case {
        const char* name;
        QByteArray path;
        NameProblem problem;
    } cases[] = {
        {"a plain name", "report.pdf", NameProblem::None},
        {"a tree", "Photos/2024/a.jpg", NameProblem::None},
        {"a hidden file", ".profile", NameProblem::None},
        {"dots inside a name", "a..b/...c", NameProblem::None},
        {"spaces", " a b ", NameProblem::None},
        {"other scripts", "Фото/日本 😀.jpg", NameProblem::None},
        {"a name of 255 bytes", QByteArray(255, 'n'), NameProblem::None},
        {"64 levels", repeated("d/", 63) + "f", NameProblem::None},
        {"an empty path", "", NameProblem::Empty},
        {"a climb out", "../x", NameProblem::DotComponent},
        {"a climb out from inside", "a/../../b", NameProblem::DotComponent},
        {"a dot folder", "a/./b", NameProblem::DotComponent},
        {"only dots", "..", NameProblem::DotComponent},
        {"an absolute path", "/etc/passwd", NameProblem::Absolute},
        {"an empty folder name", "a//b", NameProblem::EmptyComponent},
        {"a slash at the end", "a/", NameProblem::EmptyComponent},
        {"a name of 256 bytes", "a/" + QByteArray(256, 'n'), NameProblem::ComponentTooLong},
        {"65 levels", repeated("d/", 64) + "f", NameProblem::TooDeep},
        {"10,000 levels", repeated("d/", 9999) + "f", NameProblem::TooLong},
        {"a path of 4097 bytes", repeated(QByteArray(127, 'p') + '/', 32) + "f", NameProblem::TooLong},
        {"a control character",
         "a\x01"
         "b",
         NameProblem::ControlCharacter},
        {"a line break", "a\nb", NameProblem::ControlCharacter},
        {"a NUL", QByteArray("a\0b", 3), NameProblem::ControlCharacter},
        {"DEL", "a\x7f", NameProblem::ControlCharacter},
        {"a C1 control (NEL)",
         "a\xc2\x85"
         "b",
         NameProblem::ControlCharacter},
        {"the last C1 control", "\xc2\x9f", NameProblem::ControlCharacter},
        {"the first character after C1", "\xc2\xa0", NameProblem::None},
        {"a backslash climb", "..\\x", NameProblem::Backslash},
        {"a backslash in a name", "a\\b", NameProblem::Backslash},
        {"a stray byte",
         "a\xff"
         "b",
         NameProblem::InvalidUtf8},
        {"a Latin-1 name", "caf\xe9", NameProblem::InvalidUtf8},
        {"an overlong slash",
         "a\xc0\xaf"
         "b",
         NameProblem::InvalidUtf8},
        {"an overlong dot dot", "\xc0\xae\xc0\xae/x", NameProblem::InvalidUtf8},
        {"a three-byte overlong", "\xe0\x80\xaf", NameProblem::InvalidUtf8},
        {"a surrogate", "\xed\xa0\x80", NameProblem::InvalidUtf8},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", NameProblem::InvalidUtf8},
        {"a cut character", "a\xe2\x82", NameProblem::InvalidUtf8},
        {"a cut character before a slash", "a\xe2\x82/b", NameProblem::InvalidUtf8},
        {"a lone continuation byte", "\x80", NameProblem::InvalidUtf8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE puts the row's name on any failure, so one loop can cover every case.
        EXPECT_EQ(c.problem, offeredPathProblem(c.path));
        // A problem has a message exactly when it is not None, so every refusal can be shown to
        // the user.
        EXPECT_EQ(c.problem == NameProblem::None, nameProblemText(c.problem).isEmpty());
    }
}

TEST(SafeNames, TakenNamesAreNumberedBeforeTheExtension)
{
    const QByteArray longStem = repeated("é", 130); // 260 bytes
    // Each row shows where " (n)" goes: before the last extension of a file, or at the end for
    // folders and names with no usable extension. ".profile" gets it at the end. So does "Notes
    // v2. Final draft", whose dot is followed by a space. Number 0 means no suffix. In the
    // shortened row the limit is 250 and " (3).txt" takes 8 bytes. That leaves 242 bytes, which is
    // 121 two-byte characters. With maxBytes 8, "a." plus 14 x's cannot keep its extension: it
    // becomes "a.xx (1)", exactly 8 bytes.
    const struct Case {
        const char* name;
        QByteArray original;
        int number;
        EntryKind kind;
        int maxBytes;
        QByteArray expected;
    } cases[] = {
        {"a file", "report.pdf", 1, EntryKind::File, 255, "report (1).pdf"},
        {"no number", "report.pdf", 0, EntryKind::File, 255, "report.pdf"},
        {"a double extension", "backup.tar.gz", 2, EntryKind::File, 255, "backup (2).tar.gz"},
        {"no extension", "README", 3, EntryKind::File, 255, "README (3)"},
        {"a hidden file", ".profile", 1, EntryKind::File, 255, ".profile (1)"},
        {"a dot in a sentence", "Notes v2. Final draft", 1, EntryKind::File, 255, "Notes v2. Final draft (1)"},
        {"a folder with a dot", "my.photos", 1, EntryKind::Folder, 255, "my.photos (1)"},
        {"a folder", "Photos", 12, EntryKind::Folder, 255, "Photos (12)"},
        {"shortened by whole characters", longStem + ".txt", 3, EntryKind::File, 250, repeated("é", 121) + " (3).txt"},
        {"shortened without a number", QByteArray(255, 'a') + ".txt", 0, EntryKind::File, 250,
         QByteArray(246, 'a') + ".txt"},
        {"an extension too long to keep", "a." + QByteArray(14, 'x'), 1, EntryKind::File, 8, "a.xx (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray numbered = numberedName(c.original, c.number, c.kind, c.maxBytes);
        EXPECT_EQ(c.expected, numbered);
        // Besides the exact result, every output must fit maxBytes and pass offeredPathProblem. So
        // shortening may never cut a multi-byte character in half.
        EXPECT_LE(numbered.size(), c.maxBytes);
        EXPECT_EQ(NameProblem::None, offeredPathProblem(numbered));
    }
}

// placeFolder returns the placed path relative to "in". Here nothing is taken, so each name lands
// as offered.
TEST_F(ReceiveFolderTest, AnOfferedTreeLandsAsOffered)
{
    QString error;
    EXPECT_EQ(QByteArray("Photos"), m_folder->placeFolder("Photos", &error));
    EXPECT_EQ(QByteArray("Photos/2024"), m_folder->placeFolder("Photos/2024", &error));
    EXPECT_EQ("Photos/2024/a.jpg", receive("Photos/2024/a.jpg", "jpeg bytes"));
    EXPECT_EQ("notes.txt", receive("notes.txt", "some notes"));
    EXPECT_EQ(fileTree({{"Photos", "dir"},
                        {"Photos/2024", "dir"},
                        {"Photos/2024/a.jpg", "jpeg bytes"},
                        {"notes.txt", "some notes"}}),
              inTree());
}

// On-disk names, whether files, folders or another transfer's part, are never overwritten. Taken
// names are numbered instead.
TEST_F(ReceiveFolderTest, ExistingNamesAreNeverReplaced)
{
    ASSERT_TRUE(writeFileBytes(in("report.pdf"), "old report"));
    ASSERT_TRUE(writeFileBytes(in("report (1).pdf"), "older report"));
    ASSERT_TRUE(writeFileBytes(in("draft.txt.part"), "another transfer's part"));
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(in("Folder/inner"))));
    ASSERT_TRUE(writeFileBytes(in("Folder/inner/x"), "old x"));

    // "report (1).pdf" already exists, so numbering goes on to 2.
    EXPECT_EQ("report (2).pdf", receive("report.pdf", "new report"));
    // Only "draft.txt.part" exists, not "draft.txt", yet the file still becomes "draft (1).txt". A
    // name counts as taken when its part name is.
    EXPECT_EQ("draft (1).txt", receive("draft.txt", "new draft"));
    QString error;
    // A folder whose name exists lands beside it, and its whole tree inside.
    EXPECT_EQ(QByteArray("Folder (1)"), m_folder->placeFolder("Folder", &error));
    EXPECT_EQ(QByteArray("Folder (1)/inner"), m_folder->placeFolder("Folder/inner", &error));
    EXPECT_EQ("Folder (1)/inner/x", receive("Folder/inner/x", "new x"));
    // placeOf gives the placed folder for an offered one. It is what maps "Folder/inner/x" under
    // "Folder (1)".
    EXPECT_EQ(QByteArray("Folder (1)"), m_folder->placeOf("Folder"));

    EXPECT_EQ(fileTree({{"report.pdf", "old report"},
                        {"report (1).pdf", "older report"},
                        {"report (2).pdf", "new report"},
                        {"draft.txt.part", "another transfer's part"},
                        {"draft (1).txt", "new draft"},
                        {"Folder", "dir"},
                        {"Folder/inner", "dir"},
                        {"Folder/inner/x", "old x"},
                        {"Folder (1)", "dir"},
                        {"Folder (1)/inner", "dir"},
                        {"Folder (1)/inner/x", "new x"}}),
              inTree());
}

// Each path breaks a different rule. placeFile and placeFolder must both refuse it and say why,
// and nothing may appear in either folder.
TEST_F(ReceiveFolderTest, HostilePathsWriteNothingAnywhere)
{
    const QByteArray hostile[] = {
        "../x",
        "/etc/passwd",
        "a/../../b",
        QByteArray("a\x01"
                   "b"),
        "a/./b",
        "",
        QByteArray(256, 'n'),
        repeated("d/", 9999) + "f",
        "a\xff",
        "..\\outside\\secret",
        "../outside/secret",
    };
    for (const QByteArray& path : hostile) {
        SCOPED_TRACE(path.left(40).toStdString());
        QString error;
        // Size 1 with kHash is enough here, because the refusal has to come from the path alone.
        EXPECT_FALSE(m_folder->placeFile(path, 1, kHash, &error));
        EXPECT_FALSE(error.isEmpty());
        // Cleared so the next check proves placeFolder writes its own message.
        error.clear();
        EXPECT_FALSE(m_folder->placeFolder(path, &error));
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_TRUE(inTree().isEmpty());
    EXPECT_EQ(fileTree({{"secret", "keep me"}}), outsideTree());
}

// "Photos" does not exist yet, so nothing inside it can be placed. Placing the same offered folder
// twice is refused outright, not numbered.
TEST_F(ReceiveFolderTest, AnEntryNeedsItsFolderPlacedFirst)
{
    QString error;
    EXPECT_FALSE(m_folder->placeFile("Photos/a.jpg", 1, kHash, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(m_folder->placeFolder("Photos/2024", &error));
    EXPECT_TRUE(m_folder->placeFolder("Photos", &error));
    EXPECT_FALSE(m_folder->placeFolder("Photos", &error)); // the same folder twice
    EXPECT_EQ(fileTree({{"Photos", "dir"}}), inTree());
}

// Links planted before any placement count as taken names and are never written through. They stay
// where they were.
TEST_F(ReceiveFolderTest, ALinkPlantedBeforeTheTransferIsNotFollowed)
{
    // At a folder's name: the folder lands beside the link.
    ASSERT_EQ(0, ::symlink(outside().constData(), in("Photos").constData()));
    // At a file's name and at a part's name: the file takes another name.
    ASSERT_EQ(0, ::symlink(outside("secret").constData(), in("a.txt").constData()));
    // A link at the part name alone still makes "b.txt" take another name.
    ASSERT_EQ(0, ::symlink(outside("secret").constData(), in("b.txt.part").constData()));

    QString error;
    EXPECT_EQ(QByteArray("Photos (1)"), m_folder->placeFolder("Photos", &error));
    EXPECT_EQ("Photos (1)/x", receive("Photos/x", "x"));
    EXPECT_EQ("a (1).txt", receive("a.txt", "new a"));
    EXPECT_EQ("b (1).txt", receive("b.txt", "new b"));

    EXPECT_EQ(fileTree({{"secret", "keep me"}}), outsideTree());
    EXPECT_TRUE(isSymlink(in("Photos")));
    EXPECT_TRUE(isSymlink(in("a.txt")));
    EXPECT_TRUE(isSymlink(in("b.txt.part")));
}

// Here the folders are placed first and then swapped for links. A later placeFile below them must
// notice and refuse, naming the link in its message.
TEST_F(ReceiveFolderTest, ALinkPlantedDuringTheTransferIsARefusal)
{
    QString error;
    ASSERT_TRUE(m_folder->placeFolder("Photos", &error));
    ASSERT_TRUE(m_folder->placeFolder("Photos/2024", &error));
    const struct Case {
        const char* name;
        QByteArray swapped; // replaced by a link to the outside folder
        QByteArray offered;
    } cases[] = {
        {"the top folder", "Photos", "Photos/a.jpg"},
        {"a folder below", "Photos/2024", "Photos/2024/b.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The real folder is moved aside and put back after each case, so the next case starts
        // from the placed tree.
        const QByteArray aside = in(c.swapped) + ".aside";
        ASSERT_EQ(0, ::rename(in(c.swapped).constData(), aside.constData()));
        ASSERT_EQ(0, ::symlink(outside().constData(), in(c.swapped).constData()));
        error.clear();
        EXPECT_FALSE(m_folder->placeFile(c.offered, 1, kHash, &error));
        EXPECT_TRUE(error.contains(QStringLiteral("symbolic link"))) << error.toStdString();
        ASSERT_EQ(0, ::unlink(in(c.swapped).constData()));
        ASSERT_EQ(0, ::rename(aside.constData(), in(c.swapped).constData()));
    }
    // A file where a folder should be is refused too.
    ASSERT_EQ(0, ::rmdir(in("Photos/2024").constData()));
    ASSERT_TRUE(writeFileBytes(in("Photos/2024"), "not a folder"));
    EXPECT_FALSE(m_folder->placeFile("Photos/2024/c.jpg", 1, kHash, &error));
    EXPECT_EQ(fileTree({{"secret", "keep me"}}), outsideTree());
}

// The receiving folder itself may not be a link, and a missing folder cannot be opened.
TEST_F(ReceiveFolderTest, ALinkAsTheFolderItselfIsRefused)
{
    const QString link = m_dir.filePath(QStringLiteral("link"));
    ASSERT_EQ(0, ::symlink(outside().constData(), nativeOf(link).constData()));
    QString error;
    EXPECT_FALSE(ReceiveFolder::open(link, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("symbolic link"))) << error.toStdString();
    EXPECT_FALSE(ReceiveFolder::open(m_dir.filePath(QStringLiteral("missing")), &error));
}

TEST_F(ReceiveFolderTest, ALongNameLeavesRoomForItsPart)
{
    // This name is 255 bytes. It lands as 246 + 4 = 250 bytes, leaving 5 bytes for the ".part"
    // suffix seen on part names in these tests.
    const QByteArray name = QByteArray(251, 'n') + ".txt"; // 255 bytes
    EXPECT_EQ(QByteArray(246, 'n') + ".txt", receive(name, "long"));
    // The numbered second copy is cut to 242 bytes so that the name plus " (1).txt" is still 250.
    EXPECT_EQ(QByteArray(242, 'n') + " (1).txt", receive(name, "long again"));
}

TEST_F(ReceiveFolderTest, ALaterTryFindsItsFoldersAndParts)
{
    // "Photos" already exists, so the first run places the folder as "Photos (1)".
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(in("Photos"))));
    QString error;
    QByteArray placedFolder;
    QByteArray placedFile;
    {
        std::unique_ptr<ReceiveFolder> first = ReceiveFolder::open(QFile::decodeName(in()), &error);
        // value_or("") turns a refusal into an empty name, which then fails the check against
        // "Photos (1)".
        placedFolder = first->placeFolder("Photos", &error).value_or("");
        std::optional<PartFile> part = first->placeFile("Photos/a.jpg", 6, Sha256::of("abcdef"), &error);
        ASSERT_TRUE(part);
        // Only 3 of the 6 offered bytes are written, and finish() is never called before `first`
        // goes out of scope.
        ASSERT_TRUE(part->write(0, "abc"));
        placedFile = part->placedPath();
    } // the program was killed here: the part stays
    EXPECT_EQ("Photos (1)", placedFolder);
    EXPECT_EQ("Photos (1)/a.jpg", placedFile);

    std::unique_ptr<ReceiveFolder> again = ReceiveFolder::open(QFile::decodeName(in()), &error);
    // The new ReceiveFolder must be told that offered "Photos" was placed at "Photos (1)".
    // Otherwise it would place the folder again.
    ASSERT_TRUE(again->adoptFolder("Photos", placedFolder, &error)) << error.toStdString();
    // reopenFile takes the placed path, not the offered one. It reports the 3 bytes already
    // written and their hash, so the sender can resume from byte 3.
    std::optional<PartFile> part = again->reopenFile(placedFile, 6, Sha256::of("abcdef"), &error);
    ASSERT_TRUE(part) << error.toStdString();
    EXPECT_EQ(3, part->length());
    EXPECT_EQ(Sha256::of("abc"), part->prefixSha256());
    ASSERT_TRUE(part->write(3, "def"));
    ASSERT_TRUE(part->finish(false));
    // New entries of the same offer go to the adopted folder.
    std::optional<PartFile> next = again->placeFile("Photos/b.jpg", 1, Sha256::of("b"), &error);
    ASSERT_TRUE(next) << error.toStdString();
    EXPECT_EQ("Photos (1)/b.jpg", next->placedPath());
    ASSERT_TRUE(next->write(0, "b"));
    ASSERT_TRUE(next->finish(false));
    EXPECT_EQ(
        fileTree({{"Photos", "dir"}, {"Photos (1)", "dir"}, {"Photos (1)/a.jpg", "abcdef"}, {"Photos (1)/b.jpg", "b"}}),
        inTree());

    // A place that became a link is not adopted.
    ASSERT_EQ(0, ::symlink(outside().constData(), in("Linked").constData()));
    // Adoption must refuse a place that is a link or one that climbs out of "in". reopenFile must
    // likewise refuse a path leading outside.
    EXPECT_FALSE(again->adoptFolder("Other", "Linked", &error));
    EXPECT_FALSE(again->adoptFolder("Other", "../outside", &error));
    EXPECT_FALSE(again->reopenFile("../outside/secret", 7, kHash, &error));
}
