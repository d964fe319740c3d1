/*
 * Checks how a display name of at most a given byte count is chosen: proposedName takes the first
 * comma field of the full-name text, trimmed, with "&" as the capitalised login name and control
 * bytes dropped, else the login name, and cuts either to fit; accountName does the same for this
 * process's account.
 */
#include "core/UserName.h"

#include "core/TextCodec.h"

#include <gtest/gtest.h>

namespace {

TEST(UserName, OffersTheFullNameElseTheLoginNameCutToFit)
{
    const struct {
        const char* name;
        QByteArray gecos;
        QByteArray login;
        qsizetype maxBytes;
        // Expected result; it is never longer than maxBytes.
        QByteArray offered;
    } cases[] = {
        {"full name", "Ada Lovelace", "ada", 29, "Ada Lovelace"},
        {"first field of several", "Ada Lovelace,Room 4,555-1234,", "ada", 29, "Ada Lovelace"},
        {"spaces around", "  Ada  ,x", "ada", 29, "Ada"},
        {"ampersand stands for the login name", "& Smith", "bob", 29, "Bob Smith"},
        {"empty: the login name", "", "ada", 29, "ada"},
        {"only other fields: the login name", ",Room 4", "ada", 29, "ada"},
        {"controls dropped",
         "Ada\tLove\x1b"
         "lace",
         "ada", 29, "AdaLovelace"},
        {"cut to 29 bytes", "Maximilian Alexander von Hohenberg", "max", 29, "Maximilian Alexander von Hohe"},
        // 14 two-byte letters are 28 bytes; the 15th would end at byte 30.
        {"cut on a character boundary", QByteArray("\xd0\x96").repeated(20), "zh", 29,
         QByteArray("\xd0\x96").repeated(14)},
        {"login name cut too", "", "averyveryveryverylongloginnamebeyond", 29, "averyveryveryverylongloginnam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray offered = proposedName(c.gecos, c.login, c.maxBytes);
        EXPECT_EQ(offered, c.offered);
        // Holds for the fallback login name too, as the last case shows.
        EXPECT_LE(offered.size(), c.maxBytes);
    }
}

TEST(UserName, TheAccountOfThisProcessGivesANameThatFits)
{
    // The account differs per machine, so only non-empty, fitting and not split mid-character are
    // checked.
    const QByteArray name = accountName(29);
    EXPECT_FALSE(name.isEmpty());
    EXPECT_LE(name.size(), 29);
    EXPECT_EQ(characterPrefixLength(name, 29), name.size());
}

} // namespace
