/*
 * Tests Roster, a list of name and address rows that doubles as a two-column item model. Each test
 * builds a fresh Roster and drives it through add, remove, rename, clear, setData or setMark. It
 * then checks rows(), indexOf, cell data or the signals caught through QObject::connect. Names are
 * matched as raw bytes, so case and encoding both count. Display text is derived from those bytes
 * in data(), while BytesRole returns them as they arrived. One test replays thousands of random
 * operations against a plain vector searched linearly, so Roster's name lookup must agree with a
 * walk from the first row at every step.
 */
#include "core/Roster.h"

#include "tests/support/Printers.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

using Row = Roster::Row;

// gtest finds this PrintTo for Row, so a failed comparison of rows() prints each row as {name,
// address} and not as opaque bytes.
inline void PrintTo(const Row& row, std::ostream* os)
{
    *os << '{' << row.name.toStdString() << ", " << row.address.toStdString() << '}';
}

namespace {

// One table entry. name labels failures, steps run against a fresh Roster, and rows is the
// complete expected rows() afterwards, in order.
struct RosterCase {
    const char* name;
    std::function<void(Roster&)> steps;
    std::vector<Row> rows;
};

TEST(Roster, AddAndRemoveKeepNamesUniqueAndRowsInOrder)
{
    const RosterCase cases[] = {
        {"rows stay in the order they were added",
         [](Roster& r) {
             r.add("Gamma", "10.0.0.3");
             r.add("Alpha", "10.0.0.1");
             r.add("Beta", "10.0.0.2");
         },
         {{"Gamma", "10.0.0.3"}, {"Alpha", "10.0.0.1"}, {"Beta", "10.0.0.2"}}},
        {"a listed name keeps the address it was first heard from",
         [](Roster& r) {
             r.add("Alpha", "10.0.0.1");
             // A second add of a listed name is refused, so the first address stays and no row is
             // added.
             r.add("Alpha", "10.0.0.9");
         },
         {{"Alpha", "10.0.0.1"}}},
        {"names differing only in case are two rows",
         [](Roster& r) {
             r.add("Alpha", "10.0.0.1");
             r.add("alpha", "10.0.0.2");
         },
         {{"Alpha", "10.0.0.1"}, {"alpha", "10.0.0.2"}}},
        {"names that show alike but differ in bytes are two rows",
         [](Roster& r) {
             // A single Latin-1 byte and the two-byte UTF-8 form of the same letter are different
             // byte strings, so both join.
             r.add("Jos\xe9", "10.0.0.1");
             r.add("Jos\xc3\xa9", "10.0.0.2");
         },
         {{"Jos\xe9", "10.0.0.1"}, {"Jos\xc3\xa9", "10.0.0.2"}}},
        {"an empty name is a name",
         [](Roster& r) {
             // A second empty name is refused just like any duplicate, so only the first address
             // is kept.
             r.add("", "10.0.0.1");
             r.add("", "10.0.0.2");
         },
         {{"", "10.0.0.1"}}},
        {"a leave takes its row out of the middle",
         [](Roster& r) {
             r.add("Alpha", "10.0.0.1");
             r.add("Beta", "10.0.0.2");
             r.add("Gamma", "10.0.0.3");
             r.remove("Beta", "10.0.0.2");
         },
         {{"Alpha", "10.0.0.1"}, {"Gamma", "10.0.0.3"}}},
        {"a leave from another address than the row's is a forgery",
         [](Roster& r) {
             r.add("Alpha", "10.0.0.1");
             // The remove is refused because its address does not match the row's. The following
             // add is refused too, because the name is still listed.
             r.remove("Alpha", "10.0.0.66");
             r.add("Alpha", "10.0.0.66");
         },
         {{"Alpha", "10.0.0.1"}}},
        {"a leave of an unlisted name changes nothing",
         [](Roster& r) {
             r.add("Alpha", "10.0.0.1");
             // Removal matches names as bytes, like add: "alpha" does not match "Alpha", and an
             // absent name is a no-op.
             r.remove("alpha", "10.0.0.1");
             r.remove("Nobody", "10.0.0.1");
         },
         {{"Alpha", "10.0.0.1"}}},
        {"a name that left and came back is listed last, with its new address",
         [](Roster& r) {
             r.add("Alpha", "10.0.0.1");
             r.add("Beta", "10.0.0.2");
             r.remove("Alpha", "10.0.0.1");
             // After its row is gone, the name is free again, so the new row is appended after
             // Beta.
             r.add("Alpha", "10.0.0.7");
         },
         {{"Beta", "10.0.0.2"}, {"Alpha", "10.0.0.7"}}},
        {"emptying forgets every name",
         [](Roster& r) {
             r.add("Alpha", "10.0.0.1");
             // clear drops the rows and the name lookup, so "Alpha" can join again after Beta.
             r.clear();
             r.add("Beta", "10.0.0.2");
             r.add("Alpha", "10.0.0.3");
         },
         {{"Beta", "10.0.0.2"}, {"Alpha", "10.0.0.3"}}},
    };
    for (const RosterCase& c : cases) {
        // Failures carry the case name, and EXPECT lets the loop go on to the remaining cases.
        SCOPED_TRACE(c.name);
        // A new Roster per case keeps one case's rows out of the next.
        Roster roster;
        c.steps(roster);
        EXPECT_EQ(roster.rows(), c.rows);
    }
}

TEST(Roster, ARenamedRowIsFoundUnderItsNewNameAndALeaveTakesTheOneAtItsAddress)
{
    Roster roster;
    roster.add("Alpha", "10.0.0.1");
    roster.add("Beta", "10.0.0.2");
    roster.add("Gamma", "10.0.0.3");

    // Rows are now Alpha .1, Beta .2 and Alpha .3. A join under a listed name is refused, and
    // Gamma is unlisted after the rename.
    roster.rename(2, "Alpha"); // two rows now share a name
    EXPECT_FALSE(roster.add("Alpha", "10.0.0.9"));
    EXPECT_TRUE(roster.add("Gamma", "10.0.0.4")) << "the old name is free again";
    // With two rows named Alpha, indexOf reports the first one.
    EXPECT_EQ(roster.indexOf("Alpha"), 0);

    // remove picks the row whose address matches, here the renamed row at index 2, and not simply
    // the first row with that name.
    EXPECT_TRUE(roster.remove("Alpha", "10.0.0.3"));
    EXPECT_EQ(roster.rows(), (std::vector<Row>{{"Alpha", "10.0.0.1"}, {"Beta", "10.0.0.2"}, {"Gamma", "10.0.0.4"}}));
    EXPECT_EQ(roster.indexOf("Alpha"), 0);
    EXPECT_TRUE(roster.remove("Alpha", "10.0.0.1"));
    // Both Alpha rows are gone, so a repeat remove finds nothing and returns false.
    EXPECT_FALSE(roster.remove("Alpha", "10.0.0.1"));
    EXPECT_EQ(roster.indexOf("Alpha"), -1);
}

// Any sequence of joins, leaves, renames and clears leaves the same rows as
// the plain rules applied to a list walked from its first row.
TEST(Roster, TheIndexAgreesWithWalkingTheRows)
{
    // Reference list that the plain rules are applied to directly.
    std::vector<Row> walked;
    // Linear search from the first row, giving the first index with that name or -1. This is the
    // answer Roster's lookup must reproduce.
    const auto walkIndex = [&](const QByteArray& name) {
        for (std::size_t i = 0; i < walked.size(); ++i)
            if (walked[i].name == name)
                return static_cast<int>(i);
        return -1;
    };
    Roster roster;
    // A fixed seed makes every run replay the same 5000 steps.
    std::mt19937 random(260);
    const auto nameOf = [&](int n) { return QByteArray("peer") + QByteArray::number(n); };
    for (int step = 0; step < 5000; ++step) {
        // Only 40 names, so joins of listed names and renames onto listed names happen often.
        const QByteArray name = nameOf(static_cast<int>(random() % 40));
        // Out of ten draws, four join, three leave, two rename and one rarely clears. Clearing
        // happens 1 time in 20 of that branch, about once every 200 steps.
        switch (random() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
            const QByteArray address = "10.0.0." + QByteArray::number(step % 250);
            // A join succeeds exactly when the reference list has no row with that name.
            EXPECT_EQ(roster.add(name, address), walkIndex(name) < 0);
            if (walkIndex(name) < 0)
                walked.push_back({name, address});
            break;
        }
        case 4:
        case 5:
        case 6: {
            const int at = walkIndex(name);
            // A leave uses the address of the first matching reference row, or "none" when the
            // name is absent. It must succeed exactly when the name is present.
            EXPECT_EQ(roster.remove(name, at >= 0 ? walked[static_cast<std::size_t>(at)].address : "none"), at >= 0);
            if (at >= 0)
                walked.erase(walked.begin() + at);
            break;
        }
        case 7:
        case 8:
            if (!walked.empty()) {
                // Any row may take any of the 40 names, which creates duplicate names that later
                // joins and leaves must handle.
                const int row = static_cast<int>(random() % walked.size());
                roster.rename(row, name);
                walked[static_cast<std::size_t>(row)].name = name;
            }
            break;
        default:
            if (random() % 20 == 0) {
                roster.clear();
                walked.clear();
            }
        }
        // ASSERT stops at the first step where the lookups disagree and reports that step, instead
        // of flooding later failures.
        ASSERT_EQ(roster.indexOf(name), walkIndex(name)) << "step " << step;
    }
    // The final rows must match the reference in both content and order.
    EXPECT_EQ(roster.rows(), walked);
}

TEST(Roster, AsAModelItShowsDecodedTextAndKeepsTheBytes)
{
    Roster roster;
    // A decoration set before any row exists still applies to rows added later.
    roster.setRowDecoration(QStringLiteral("picture"));
    roster.add("Jos\xe9", "10.0.0.1");

    EXPECT_EQ(roster.rowCount(), 1);
    EXPECT_EQ(roster.columnCount(), 2);
    EXPECT_EQ(roster.headerData(0, Qt::Horizontal), QStringLiteral("Name"));
    EXPECT_EQ(roster.headerData(1, Qt::Horizontal), QStringLiteral("IP address"));
    const QModelIndex name = roster.index(0, Roster::NameColumn);
    const QModelIndex address = roster.index(0, Roster::AddressColumn);
    // The lone byte is not valid UTF-8, so it is shown as a Windows-1252 é, wrapped in FSI and PDI
    // isolate marks.
    EXPECT_EQ(name.data(), QStringLiteral("\u2068Jos\u00e9\u2069"));
    // BytesRole returns the stored bytes without decoding or marks.
    EXPECT_EQ(name.data(Roster::BytesRole), QByteArray("Jos\xe9"));
    EXPECT_EQ(address.data(), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(name.data(Qt::DecorationRole), QStringLiteral("picture"));
    // The decoration appears only in the name column.
    EXPECT_FALSE(address.data(Qt::DecorationRole).isValid());
    // Only names can be edited; the address column is read-only.
    EXPECT_TRUE(name.flags().testFlag(Qt::ItemIsEditable));
    EXPECT_FALSE(address.flags().testFlag(Qt::ItemIsEditable));
}

TEST(Roster, AnEditRenamesOnlyWhenTheCaptionChanged)
{
    Roster roster;
    roster.add("Jos\xe9", "10.0.0.1");
    int changed = 0;
    // Counts every dataChanged so that edits with no effect can be told apart from real renames.
    QObject::connect(&roster, &QAbstractItemModel::dataChanged, [&] { ++changed; });

    // Confirming the caption as shown keeps the bytes that arrived.
    EXPECT_TRUE(roster.setData(roster.index(0, 0), QStringLiteral("Jos\u00e9")));
    // The caption equals the decoded name, so the Latin-1 byte is kept and no dataChanged is
    // emitted, though setData still returns true.
    EXPECT_EQ(roster.at(0).name, QByteArray("Jos\xe9"));
    EXPECT_EQ(changed, 0);

    // A new caption is the name from now on, as the user typed it (UTF-8).
    EXPECT_TRUE(roster.setData(roster.index(0, 0), QStringLiteral("G\u00e4rtner")));
    EXPECT_EQ(roster.at(0).name, QByteArray("G\xc3\xa4rtner"));
    // A different caption replaces the name with its UTF-8 bytes and emits exactly one
    // dataChanged.
    EXPECT_EQ(changed, 1);
    // The name lookup follows the edit: the new name is taken and the old bytes are free.
    EXPECT_FALSE(roster.add("G\xc3\xa4rtner", "10.0.0.2"));
    EXPECT_TRUE(roster.add("Jos\xe9", "10.0.0.3"));

    // Edits to the address column are refused and leave the address unchanged.
    EXPECT_FALSE(roster.setData(roster.index(0, 1), QStringLiteral("10.9.9.9")));
    EXPECT_EQ(roster.at(0).address, QByteArray("10.0.0.1"));
}

TEST(Roster, ViewsHearOfEveryRowThatComesAndGoes)
{
    Roster roster;
    std::vector<std::pair<int, int>> inserted;
    std::vector<std::pair<int, int>> removed;
    int resets = 0;
    QObject::connect(&roster, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) { inserted.emplace_back(first, last); });
    QObject::connect(&roster, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) { removed.emplace_back(first, last); });
    QObject::connect(&roster, &QAbstractItemModel::modelReset, [&] { ++resets; });

    roster.add("Alpha", "10.0.0.1");
    roster.add("Beta", "10.0.0.2");
    roster.add("Alpha", "10.0.0.3"); // refused: no signal
    // Each accepted join inserts one row at the end, reported with first equal to last.
    EXPECT_EQ(inserted, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}));

    roster.remove("Beta", "10.0.0.2");
    roster.remove("Nobody", "10.0.0.2");
    // Only the remove that found a row emits rowsRemoved, for its index 1.
    EXPECT_EQ(removed, (std::vector<std::pair<int, int>>{{1, 1}}));

    roster.clear();
    // clear reports a model reset rather than per-row removals.
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(roster.rowCount(), 0);
}

} // namespace

// A name from the subnet shows on one line and cannot reorder the row; the
// editor gets it without the isolate marks, and confirming it keeps the bytes.
TEST(Roster, NamesShowIsolatedWithTheirControlsVisible)
{
    Roster roster;
    // The name holds a right-to-left override, a CR LF pair and text that looks like another
    // speaker's tag.
    roster.add("gnp\xe2\x80\xae.exe\r\n<boss>", "10.0.0.1");
    const QModelIndex name = roster.index(0, Roster::NameColumn);
    // The CR LF pair shows as one ↵ mark, and the override stays inside the isolate, so it cannot
    // reorder the address or later rows.
    EXPECT_EQ(name.data(), QStringLiteral("\u2068gnp\u202e.exe\u21b5<boss>\u2069"));
    // The edit text has the visible marks but no isolate marks.
    EXPECT_EQ(name.data(Qt::EditRole), QStringLiteral("gnp\u202e.exe\u21b5<boss>"));
    // Committing the edit text as given counts as unchanged, so the original bytes, including CR
    // LF, stay stored.
    EXPECT_TRUE(roster.setData(name, name.data(Qt::EditRole)));
    EXPECT_EQ(roster.at(0).name, QByteArray("gnp\xe2\x80\xae.exe\r\n<boss>"));
}

// Forged joins by the hundred thousand stop at the cap; a leave makes room.
TEST(Roster, JoinsBeyondTheCapAreIgnored)
{
    Roster roster;
    // Every name is distinct, so only the cap stops the last 100 joins.
    for (int i = 0; i < Roster::kMaxRows + 100; ++i)
        roster.add("peer" + QByteArray::number(i), "10.0.0.1");
    EXPECT_EQ(roster.size(), Roster::kMaxRows);
    EXPECT_TRUE(roster.full());
    // The first name past the cap never got a row.
    EXPECT_EQ(roster.indexOf("peer" + QByteArray::number(Roster::kMaxRows)), -1);
    EXPECT_TRUE(roster.remove("peer0", "10.0.0.1"));
    EXPECT_TRUE(roster.add("late", "10.0.0.2"));
    // Removing one row frees exactly one slot, taken by "late", so "later" is refused again.
    EXPECT_FALSE(roster.add("later", "10.0.0.3"));
}

// A link mark belongs to the name: it shows on the rows bearing it, stays
// when the list is emptied and the name joins again, and views hear of it.
TEST(Roster, AMarkShowsOnTheNamesRowsAndOutlivesTheRows)
{
    Roster roster;
    const QVariant plain = QStringLiteral("plain picture");
    const QVariant warning = QStringLiteral("warning picture");
    roster.setRowDecoration(plain);
    // KeyChanged has both a picture and a color, while Gone has only a color and an empty picture.
    roster.setMarkLook(Roster::Mark::KeyChanged, warning, QStringLiteral("red"));
    roster.setMarkLook(Roster::Mark::Gone, QVariant(), QStringLiteral("grey"));
    roster.add("alpha", "10.0.0.1");
    roster.add("bravo", "10.0.0.2");
    std::vector<int> changedRows;
    QObject::connect(&roster, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& first, const QModelIndex&) { changedRows.push_back(first.row()); });

    roster.setMark("bravo", Roster::Mark::KeyChanged, QStringLiteral("bravo's key changed"));
    // Setting the same mark and text again emits nothing.
    roster.setMark("bravo", Roster::Mark::KeyChanged, QStringLiteral("bravo's key changed")); // no change
    // A mark for a name with no row emits nothing but is kept for when the name joins.
    roster.setMark("charlie", Roster::Mark::Gone, QStringLiteral("gone"));                    // no row yet
    EXPECT_EQ(changedRows, std::vector<int>{1});

    const auto cell = [&](int row, int column, int role) { return roster.data(roster.index(row, column), role); };
    EXPECT_EQ(plain, cell(0, Roster::NameColumn, Qt::DecorationRole));
    EXPECT_FALSE(cell(0, Roster::NameColumn, Qt::ToolTipRole).isValid());
    EXPECT_EQ(warning, cell(1, Roster::NameColumn, Qt::DecorationRole));
    EXPECT_FALSE(cell(1, Roster::AddressColumn, Qt::DecorationRole).isValid());
    // Color and tooltip apply to every column of a marked row, the picture only to the name
    // column.
    EXPECT_EQ(QVariant(QStringLiteral("red")), cell(1, Roster::AddressColumn, Qt::ForegroundRole));
    EXPECT_EQ(QVariant(QStringLiteral("bravo's key changed")), cell(1, Roster::AddressColumn, Qt::ToolTipRole));
    // MarkRole gives the mark as its integer value.
    EXPECT_EQ(QVariant(static_cast<int>(Roster::Mark::KeyChanged)), cell(1, Roster::NameColumn, Roster::MarkRole));

    roster.clear();
    roster.add("charlie", "10.0.0.3");
    // The Gone mark set before charlie joined survives clear and applies to the new row.
    EXPECT_EQ(plain, cell(0, Roster::NameColumn, Qt::DecorationRole)) << "a look without a picture keeps the plain one";
    EXPECT_EQ(QVariant(QStringLiteral("grey")), cell(0, Roster::NameColumn, Qt::ForegroundRole));
    // Mark::None removes the color again.
    roster.setMark("charlie", Roster::Mark::None);
    EXPECT_FALSE(cell(0, Roster::NameColumn, Qt::ForegroundRole).isValid());
    // bravo's mark outlives its row, which clear removed.
    EXPECT_EQ(Roster::Mark::KeyChanged, roster.markOf("bravo"));
}
