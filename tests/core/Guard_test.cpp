/*
 * Checks the guard that runs a body and turns anything it throws into one error box, the full-stop
 * rule that errorBoxText applies to that box's text, the free functions that forward to the global
 * notices() seam, and guarded(), which wraps a member function so it can serve as a Qt slot. The
 * fixture swaps the seam's callbacks for recorders in SetUp and puts the saved copy back in
 * TearDown, so each TEST_F sees only the errors, messages and beeps it caused itself.
 */
#include "core/Guard.h"
#include "core/KestroError.h"
#include "core/Notices.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QStringList>

#include <stdexcept>

namespace {

// Records what would have been shown, and puts the seam back afterwards.
class GuardTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The copy is taken before the recorders go in so that TearDown can restore it; the
        // recorders capture this, and left installed they would point into a destroyed fixture.
        saved = notices();
        notices().showError = [this](const QString& text) { errors << text; };
        notices().showMessage = [this](const QString& text) { messages << text; };
        notices().beep = [this] { ++beeps; };
    }
    void TearDown() override { notices() = saved; }

    Notices saved;
    QStringList errors;
    QStringList messages;
    int beeps = 0;
};

} // namespace

// A stop is added only when the last character sorts after '.': "code 7" becomes "code 7." and
// "path/" becomes "path/.", while a trailing ',', '-', '!' or space sorts before it and is left
// alone, as is an existing '.'; an empty string stays empty.
TEST(ErrorBoxText, FullStopOnlyAfterCharactersSortingAfterIt)
{
    struct Case {
        const char* name;
        QString in;
        QString out;
    };
    const Case cases[] = {
        {"letter", QStringLiteral("Cannot open file messages.txt"), QStringLiteral("Cannot open file messages.txt.")},
        {"already a stop", QStringLiteral("Done."), QStringLiteral("Done.")},
        {"digit", QStringLiteral("code 7"), QStringLiteral("code 7.")},
        {"slash sorts after", QStringLiteral("path/"), QStringLiteral("path/.")},
        {"comma sorts before", QStringLiteral("a,"), QStringLiteral("a,")},
        {"hyphen sorts before", QStringLiteral("a-"), QStringLiteral("a-")},
        {"exclamation sorts before", QStringLiteral("stop!"), QStringLiteral("stop!")},
        {"space sorts before", QStringLiteral("a "), QStringLiteral("a ")},
        {"non-ASCII sorts after", QStringLiteral("caf\u00e9"), QStringLiteral("caf\u00e9.")},
        {"empty", QString(), QString()},
    };
    for (const Case& c : cases) {
        // Labels any failure with the row's name, since every row shares one EXPECT.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, errorBoxText(c.in));
    }
}

TEST_F(GuardTest, AnExceptionEndsTheBodyAndShowsTheErrorBox)
{
    bool after = false;
    // The throw ends the body at once, and the box text is the exception's text with the same full
    // stop that errorBoxText adds.
    runGuarded([&] {
        throw KestroError("Unable to write to Kestro.ini");
        after = true; // NOLINT: must never run
    });
    EXPECT_FALSE(after);
    EXPECT_EQ(QStringList{QStringLiteral("Unable to write to Kestro.ini.")}, errors);
}

TEST_F(GuardTest, AnyThrownValueIsCaught)
{
    // Both a standard exception and a value that is no exception at all are caught; the first
    // shows its what() text with a stop, and for the int only some non-empty text is required.
    EXPECT_NO_THROW(runGuarded([] { throw std::out_of_range("index"); }));
    EXPECT_NO_THROW(runGuarded([] { throw 42; }));
    ASSERT_EQ(2, errors.size());
    EXPECT_EQ(QStringLiteral("index."), errors[0]);
    EXPECT_FALSE(errors[1].isEmpty());
}

TEST_F(GuardTest, AQuietBodyShowsNothing)
{
    int runs = 0;
    runGuarded([&] { ++runs; });
    EXPECT_EQ(1, runs);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(GuardTest, AFailingErrorBoxDoesNotEscape)
{
    // The error box itself throws here; runGuarded must swallow that second failure too.
    notices().showError = [](const QString&) { throw std::runtime_error("box"); };
    EXPECT_NO_THROW(runGuarded([] { throw KestroError("x"); }));
}

TEST_F(GuardTest, NoticesForwardToTheInstalledSeam)
{
    showMessage(QStringLiteral("hello"));
    showErrorBox(QStringLiteral("bad"));
    beep();
    beep();
    EXPECT_EQ(QStringList{QStringLiteral("hello")}, messages);
    EXPECT_EQ(QStringList{QStringLiteral("bad")}, errors);
    EXPECT_EQ(2, beeps);
}

TEST_F(GuardTest, UnsetNoticesDoNothing)
{
    // A default Notices has empty callables, so every forwarding function must check before
    // calling.
    notices() = Notices{};
    EXPECT_NO_THROW(showMessage(QStringLiteral("x")));
    EXPECT_NO_THROW(showErrorBox(QStringLiteral("x")));
    EXPECT_NO_THROW(beep());
}

namespace {

struct Handlers {
    QStringList named;
    int plainCalls = 0;
    // Throws before recording, so a refused name never reaches named.
    void nameChanged(const QString& name)
    {
        if (name == QStringLiteral("refused"))
            throw std::runtime_error("Name refused");
        named << name;
    }
    void plain() { ++plainCalls; }
    void swallow(char& key) { key = 0; }
};

} // namespace

TEST_F(GuardTest, AGuardedHandlerTakesTheSignalsArgumentsAndItsFailureStopsThere)
{
    Handlers handlers;
    QObject source;
    // guarded turns the object and member pointer into a callable that connect accepts as a
    // functor slot.
    QObject::connect(&source, &QObject::objectNameChanged, &source, guarded(&handlers, &Handlers::nameChanged));
    // A handler may take fewer arguments than the signal carries.
    QObject::connect(&source, &QObject::objectNameChanged, &source, guarded(&handlers, &Handlers::plain));

    source.setObjectName(QStringLiteral("alpha"));
    // The throw stays inside its own wrapper, so setObjectName returns normally and the second
    // connection still runs for both names, giving plainCalls 2.
    EXPECT_NO_THROW(source.setObjectName(QStringLiteral("refused")));

    EXPECT_EQ(QStringList{QStringLiteral("alpha")}, handlers.named);
    EXPECT_EQ(2, handlers.plainCalls) << "the failure of one handler keeps the next one running";
    EXPECT_EQ(QStringList{QStringLiteral("Name refused.")}, errors);

    // A reference parameter reaches the handler itself, so it can answer through it.
    char key = '\r';
    // Called directly with no signal, to show that the wrapper forwards a non-const reference
    // unchanged.
    guarded(&handlers, &Handlers::swallow)(key);
    EXPECT_EQ(0, key);
}
