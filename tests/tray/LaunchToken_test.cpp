/*
 * Tests the launch-token helpers: which byte strings count as a token, how a token rides on the
 * "show" request line and is read back, which environment variable supplies the token at start,
 * and what bringing a window forward with a token does offscreen. Table cases run under
 * SCOPED_TRACE so a failure names its case. The environment cases go through a scoped guard, so
 * each case starts from its own values and later tests see the old ones again.
 */
#include "tray/LaunchToken.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Sets (or, with nullptr, removes) an environment variable for one test.
class ScopedVariable {
public:
    // The guard records whether the variable was set, and its old value, before changing it, so
    // the destructor can put back exactly that state.
    ScopedVariable(const char* name, const char* value)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~ScopedVariable()
    {
        // Restores by m_wasSet rather than by whether m_old is empty, since qgetenv gives an empty
        // array both when unset and when set to empty.
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    // Copying is deleted so two guards can never both restore the same variable.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the caller's pointer is kept, so the name must outlive the guard; the tests pass string
    // literals.
    const char* m_name;
    bool m_wasSet;
    QByteArray m_old;
};

TEST(LaunchToken, WhatATokenMayBe)
{
    struct Case {
        const char* name;
        QByteArray token;
        bool fit;
    };
    // The rows fix the accepted form as 1 to 255 printable ASCII bytes; the NUL row passes its
    // length 5 explicitly, since a plain literal would stop at the NUL.
    const Case cases[] = {
        {"an X11 startup id", "kestro-1234-host-kestro-0_TIME5678", true},
        {"a Wayland token", "9f1c2e6a-0d4b-4c7e-8a51-3b2f7d9e4c10", true},
        {"punctuation", "a/b+c=d~e\"f\\g", true},
        {"one character", "x", true},
        {"255 characters", QByteArray(255, 'k'), true},
        {"256 characters", QByteArray(256, 'k'), false},
        {"empty", QByteArray(), false},
        {"a space", "abc def", false},
        {"a newline", "abc\ndef", false},
        {"a control character", QByteArray("abc\x01"), false},
        {"DEL", "abc\x7f", false},
        {"8-bit", "abc\xc3\xa9", false},
        {"a NUL", QByteArray("ab\0cd", 5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isLaunchToken(c.token), c.fit);
    }
}

TEST(LaunchToken, TheRequestLineCarriesItBothWays)
{
    struct Case {
        const char* name;
        QByteArray line;
        std::optional<QByteArray> token;
    };
    // A bare "show\n" yields an empty token, while any malformed line yields nullopt, which the
    // comparison keeps distinct from the empty token.
    const Case cases[] = {
        {"plain, as every Kestro sends", "show\n", QByteArray()},
        {"with a token", "show abc_TIME12\n", QByteArray("abc_TIME12")},
        {"no newline", "show abc", std::nullopt},
        {"two spaces", "show  abc\n", std::nullopt},
        {"a space in the token", "show a b\n", std::nullopt},
        {"a token too long", "show " + QByteArray(256, 'k') + '\n', std::nullopt},
        {"a space and nothing", "show \n", std::nullopt},
        {"another word", "quit\n", std::nullopt},
        {"a carriage return", "show abc\r\n", std::nullopt},
        {"empty", QByteArray(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenOfShowRequest(c.line), c.token);
    }
    // showRequest then tokenOfShowRequest must return the token unchanged for no token, a typical
    // one and the 255-byte maximum.
    for (const QByteArray& token : {QByteArray(), QByteArray("abc_TIME12"), QByteArray(255, 'k')})
        EXPECT_EQ(tokenOfShowRequest(showRequest(token)), token);
    EXPECT_EQ(showRequest(QByteArray()), "show\n");
}

TEST(LaunchToken, ThisStartsTokenComesFromItsLauncher)
{
    struct Case {
        const char* name;
        const char* wayland;
        const char* x11;
        QByteArray expected;
    };
    // XDG_ACTIVATION_TOKEN wins when both variables are fit; an unfit value is skipped for the
    // other, and with neither fit the result is empty.
    const Case cases[] = {
        {"none", nullptr, nullptr, QByteArray()},
        {"Wayland", "wl-token", nullptr, "wl-token"},
        {"X11", nullptr, "x-id_TIME1", "x-id_TIME1"},
        {"both: Wayland's", "wl-token", "x-id_TIME1", "wl-token"},
        {"an unfit Wayland token: X11's", "two words", "x-id_TIME1", "x-id_TIME1"},
        {"only unfit ones", "", "a\tb", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The guards live inside the loop, so each case sets both variables (nullptr removes one)
        // and restores them before the next.
        ScopedVariable wayland("XDG_ACTIVATION_TOKEN", c.wayland);
        ScopedVariable x11("DESKTOP_STARTUP_ID", c.x11);
        EXPECT_EQ(launchToken(), c.expected);
    }
}

TEST(LaunchToken, WithoutAWindowSystemTheWindowIsStillShown)
{
    // Offscreen takes no token: the window comes forward all the same,
    // and the answer says the token did not reach a desktop.
    ScopedVariable wayland("XDG_ACTIVATION_TOKEN", nullptr);
    QWidget window;
    int broughtForward = 0;
    // Both an empty and a real token must run the callback once and return false, so the counter
    // ends at 2.
    for (const QByteArray& token : {QByteArray(), QByteArray("abc_TIME12")}) {
        SCOPED_TRACE(token.constData());
        EXPECT_FALSE(bringToFrontWithToken(&window, token, [&] { ++broughtForward; }));
    }
    EXPECT_EQ(broughtForward, 2);
    EXPECT_FALSE(qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN")) << "a token must not reach a later program";
}

} // namespace
