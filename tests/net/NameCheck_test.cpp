/*
 * Exercises NameCheck through FakeResolver, which answers each known name after its delay on the
 * event loop and never answers an unknown one. Each check gets a list of names and a verdict
 * callback. The event loop then runs until the callback fires. The tests check the verdict's
 * outcome and entry, and that every name is asked up front. They also check that an empty list
 * decides inside start(), and that cancel() or a second start() silences the earlier callback. The
 * last test leaves lookup unset and relies on the system resolver.
 */
#include "net/NameCheck.h"

#include "tests/support/EventLoop.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace {

using testsupport::runEventLoopFor;
using testsupport::runEventLoopUntil;

// A resolver of the test: each name answers after its delay (found or
// not); a name it does not know never answers.
struct FakeResolver {
    struct Answer {
        bool found;
        int delayMs;
    };
    // Maps a name to whether it is found and after how many milliseconds; a name missing here is
    // still recorded in asked but gets no timer, so its check can end only by timeout.
    std::map<QByteArray, Answer> answers;
    // Every name passed to the lookup, in call order, known or not.
    QList<QByteArray> asked;

    NameCheck::Lookup lookup()
    {
        return [this](const QByteArray& name, QObject* context, std::function<void(bool)> answer) {
            asked.append(name);
            const auto it = answers.find(name);
            if (it == answers.end())
                return;
            // The timer is bound to context, so Qt drops it if that object is destroyed first and
            // the answer is then never called; found is copied into the lambda at ask time.
            QTimer::singleShot(it->second.delayMs, context,
                               [answer = std::move(answer), found = it->second.found] { answer(found); });
        };
    }
};

TEST(NameCheck, TheVerdictNamesTheFirstEntryThatFails)
{
    const struct {
        const char* name;
        QList<QByteArray> names;
        NameCheck::Outcome outcome;
        QByteArray entry;
    } cases[] = {
        {"all found", {"alpha", "beta"}, NameCheck::Outcome::AllFound, ""},
        {"one missing", {"alpha", "gone", "beta"}, NameCheck::Outcome::NotFound, "gone"},
        // "late-gone" answers last but comes first: it is the one named.
        {"the first in order, not the first answered",
         {"late-gone", "gone"},
         NameCheck::Outcome::NotFound,
         "late-gone"},
        {"no answer in time", {"alpha", "silent", "gone"}, NameCheck::Outcome::TooSlow, "silent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResolver resolver;
        resolver.answers = {
            {"alpha", {true, 10}}, {"beta", {true, 0}}, {"gone", {false, 5}}, {"late-gone", {false, 60}}};
        NameCheck check;
        check.lookup = resolver.lookup();
        // Longer than the slowest answer ("late-gone" at 60 ms), so only a name that never answers
        // can run out the time.
        check.timeoutMs = 300;
        std::optional<NameCheck::Verdict> verdict;
        check.start(c.names, [&verdict](const NameCheck::Verdict& v) { verdict = v; });
        EXPECT_TRUE(check.running());
        // ASSERT ends this case before verdict is dereferenced if the callback never came.
        ASSERT_TRUE(runEventLoopUntil([&verdict] { return verdict.has_value(); }));
        EXPECT_EQ(verdict->outcome, c.outcome);
        EXPECT_EQ(verdict->entry, c.entry);
        EXPECT_FALSE(check.running());
        EXPECT_EQ(resolver.asked, c.names) << "every name is asked at once";
    }
}

TEST(NameCheck, NoNamesDecideAtOnceAndACancelledCheckNeverAnswers)
{
    FakeResolver resolver;
    resolver.answers = {{"alpha", {true, 10}}};
    NameCheck check;
    check.lookup = resolver.lookup();
    int verdicts = 0;
    check.start({}, [&verdicts](const NameCheck::Verdict& v) {
        EXPECT_EQ(v.outcome, NameCheck::Outcome::AllFound);
        ++verdicts;
    });
    // With no names there is nothing to wait for, so the verdict arrives synchronously.
    EXPECT_EQ(verdicts, 1) << "before start() returns";

    check.start({"alpha"}, [&verdicts](const NameCheck::Verdict&) { ++verdicts; });
    check.cancel();
    // 100 ms is well past alpha's 10 ms delay, so a callback surviving cancel() would have fired
    // by now.
    runEventLoopFor(100);
    EXPECT_EQ(verdicts, 1);

    // A new check drops the one running: only its own verdict comes.
    check.start({"alpha"}, [&verdicts](const NameCheck::Verdict&) { verdicts += 10; });
    check.start({"alpha"}, [&verdicts](const NameCheck::Verdict&) { verdicts += 100; });
    runEventLoopFor(100);
    // The first callback never runs, so the count is 1 from before plus 100 from the second
    // start().
    EXPECT_EQ(verdicts, 101);
}

TEST(NameCheck, TheSystemResolverFindsLocalhost)
{
    // From /etc/hosts: no query leaves the computer.
    NameCheck check;
    std::optional<NameCheck::Verdict> verdict;
    check.start({"localhost"}, [&verdict](const NameCheck::Verdict& v) { verdict = v; });
    ASSERT_TRUE(runEventLoopUntil([&verdict] { return verdict.has_value(); }));
    EXPECT_EQ(verdict->outcome, NameCheck::Outcome::AllFound);
}

} // namespace
