/*
 * Exercises TudpSocket's error reporting. ReportError builds a message from an error number and
 * the caller's text and passes it to OnError, or shows a framed notice when OnError is unset.
 * ErrorText maps numbers to fixed texts. WMAsyncSelect turns an event code and error code into
 * either a handler call or one error report. NoticeRecorder captures notices, so each case can
 * check that none or exactly one was shown.
 */
#include "net/TudpSocket.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace nettest;

namespace {

TEST(ReportError, BuildsTheTextFromTheNumberAndTheCallersWords)
{
    struct Case {
        const char* name;
        int num;
        QByteArray msg;
        QByteArray text;
    };
    // Text rules: empty text gives the table text; a leading '+' gives the table text, then the
    // rest in parentheses and a period, e.g. 10035 with "+Error while receiving." gives "Operation
    // would block (Error while receiving.)."; any other text is passed as is, whatever the number.
    const Case cases[] = {
        {"empty text gives the table text", 10048, "", "Address already in use"},
        {"unknown number", 5, "", "Not a WinSock error"},
        {"leading plus: table text, then the words in parentheses", 10035, "+Error while receiving.",
         "Operation would block (Error while receiving.)."},
        {"a lone plus", 10048, "+", "Address already in use ()."},
        {"a plus further on counts for nothing", 10048, "disk + net", "disk + net"},
        {"plain text passes unchanged", 0, "anything at all", "anything at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeRecorder shown;
        TudpSocket socket;
        ErrorLog errors;
        errors.attach(socket);
        socket.ReportError(c.num, c.msg);
        ASSERT_EQ(errors.reports.size(), 1u);
        EXPECT_EQ(errors.reports[0].msg, c.text);
        EXPECT_EQ(errors.reports[0].num, c.num);
        // With OnError assigned, the report goes only to the handler.
        EXPECT_TRUE(shown.messages.empty()) << "a handled error shows no notice";
    }
}

TEST(ReportError, WithoutAHandlerShowsTheNotice)
{
    struct Case {
        const char* name;
        int num;
        QByteArray msg;
        QString textAndNumber; // up to the closing parenthesis
    };
    // The number is printed in upper-case hex, zero-padded to at least six digits: 10048 becomes
    // 0x002740, 0x1234567 keeps all seven digits, and -1 prints as 0xFFFFFFFF.
    const Case cases[] = {
        {"zero-filled to six digits", 10048, "", QStringLiteral("Address already in use (error number : 0x002740")},
        {"zero", 0, "plain", QStringLiteral("plain (error number : 0x000000")},
        {"more digits are kept", 0x1234567, "", QStringLiteral("Not a WinSock error (error number : 0x1234567")},
        {"upper-case digits", 0xABCDEF, "", QStringLiteral("Not a WinSock error (error number : 0xABCDEF")},
        {"negative as 32-bit two's complement", -1, "+oops",
         QStringLiteral("Not a WinSock error (oops). (error number : 0xFFFFFFFF")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeRecorder shown;
        TudpSocket socket;
        socket.ReportError(c.num, c.msg);
        ASSERT_EQ(shown.messages.size(), 1u);
        // The notice frames the built text and the number between fixed opening and closing lines,
        // joined with CR LF.
        EXPECT_EQ(shown.messages[0],
                  QStringLiteral("Ugh I got an Error, and you don't write error handlers\r\n"
                                 "Shame on you !!!!. Take a look at it :\r\n")
                      + c.textAndNumber + QStringLiteral(").\r\nAssign an OnError event handler !!!"));
    }
}

TEST(ReportError, ReportLastErrorUsesTheLastSocketError)
{
    NoticeRecorder shown;
    TudpSocket socket;
    int length = 4;
    // Sending on a socket never opened fails with 10038; with no OnError the notice carries its
    // table text and 0x002736, which is 10038 in hex.
    socket.SendBuffer("abcd", length); // never opened: 10038
    ASSERT_EQ(shown.messages.size(), 1u);
    EXPECT_TRUE(shown.messages[0].contains(QStringLiteral("Socket operation on non-socket (error number : 0x002736)")));
}

TEST(ErrorText, GivesTheTableTextOrNotAWinSockError)
{
    struct Case {
        int num;
        const char* text;
    };
    // Listed numbers give their table text; everything else, including 0, negatives and the gaps
    // next to listed runs (10003, 10005, 10072 to 10090, 10094 to 11000, 11005), gives "Not a
    // WinSock error".
    const Case cases[] = {
        {10004, "Interrupted system call"},
        {10009, "Bad file number"},
        {10013, "Permission denied"},
        {10035, "Operation would block"},
        {10038, "Socket operation on non-socket"},
        {10040, "Message too long"},
        {10047, "Address family not supported by protocol family"},
        {10048, "Address already in use"},
        {10049, "Can't assign requested address"},
        {10059, "Too many references: can't splice"},
        {10069, "Disc quota exceeded"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network sub-system is unusable"},
        {10092, "WinSock DLL cannot support this application"},
        {10093, "WinSock not initialized"},
        {11001, "Host not found"},
        {11004, "No Data"},
        // Boundaries and gaps.
        {0, "Not a WinSock error"},
        {5, "Not a WinSock error"},
        {-10048, "Not a WinSock error"},
        {10003, "Not a WinSock error"},
        {10005, "Not a WinSock error"},
        {10072, "Not a WinSock error"},
        {10090, "Not a WinSock error"},
        {10094, "Not a WinSock error"},
        {11000, "Not a WinSock error"},
        {11005, "Not a WinSock error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.num);
        EXPECT_EQ(TudpSocket::ErrorText(c.num), QByteArray(c.text));
    }
}

TEST(ErrorText, HasExactlyTheFiftyListedNumbers)
{
    // The listed numbers form runs 10004 to 10071 with gaps, 10091 to 10093, and 11001 to 11004.
    const std::set<int> listed = {
        10004, 10009, 10013, 10014, 10022, 10024, 10035, 10036, 10037, 10038, 10039, 10040, 10041,
        10042, 10043, 10044, 10045, 10046, 10047, 10048, 10049, 10050, 10051, 10052, 10053, 10054,
        10055, 10056, 10057, 10058, 10059, 10060, 10061, 10062, 10063, 10064, 10065, 10066, 10067,
        10068, 10069, 10070, 10071, 10091, 10092, 10093, 11001, 11002, 11003, 11004,
    };
    ASSERT_EQ(listed.size(), 50u);
    std::set<int> found;
    // Scanning 0 to 12000 covers every listed number plus margins on both sides.
    for (int num = 0; num <= 12000; ++num) {
        if (TudpSocket::ErrorText(num) != "Not a WinSock error")
            found.insert(num);
    }
    EXPECT_EQ(found, listed);
}

// Event codes x error codes: an error is reported with the event's words and
// raises no event; without one only read, write and close raise theirs.
TEST(WMAsyncSelect, DispatchesEventsAndReportsErrors)
{
    struct Case {
        std::uint16_t event;
        const char* words;
        const char* raised;
    };
    // Each single bit 1 to 32 has its own words; 0, 3 (two bits set) and 64 get "Undefined
    // error."; only codes 1, 2 and 32 raise receive, write and close.
    const Case cases[] = {
        {1, "Error while receiving.", "receive"},
        {2, "Error while sending.", "write"},
        {4, "Error OOB.", ""},
        {8, "Error while accepting incoming connection.", ""},
        {16, "Error while connecting.", ""},
        {32, "Error while disconnecting.", "close"},
        {0, "Undefined error.", ""},
        {3, "Undefined error.", ""},
        {64, "Undefined error.", ""},
    };
    for (const Case& c : cases) {
        // 0 means no error; 10054 is in the table, while 65535 is not, so its report starts with
        // "Not a WinSock error".
        for (const std::uint16_t error : {std::uint16_t(0), std::uint16_t(10054), std::uint16_t(65535)}) {
            SCOPED_TRACE(testing::Message() << "event " << c.event << ", error " << error);
            TudpSocket socket;
            ErrorLog errors;
            errors.attach(socket);
            std::string raised;
            QObject* sender = nullptr;
            socket.OnReceive = [&](QObject* s) {
                raised += "receive";
                sender = s;
            };
            socket.OnWriteReady = [&](QObject* s) {
                raised += "write";
                sender = s;
            };
            socket.OnCloseSocket = [&](QObject* s) {
                raised += "close";
                sender = s;
            };

            socket.WMAsyncSelect(c.event, error);

            if (error != 0) {
                EXPECT_EQ(raised, "");
                ASSERT_EQ(errors.reports.size(), 1u);
                EXPECT_EQ(errors.reports[0].num, error);
                // Matches ReportError's '+' form, e.g. event 1 with 10054 gives "Connection reset
                // by peer (Error while receiving.)."
                EXPECT_EQ(errors.reports[0].msg, TudpSocket::ErrorText(error) + " (" + QByteArray(c.words) + ").");
            } else {
                EXPECT_EQ(raised, c.raised);
                EXPECT_TRUE(errors.reports.empty());
                if (!raised.empty()) {
                    EXPECT_EQ(sender, &socket);
                }
            }
        }
    }
}

TEST(WMAsyncSelect, UnassignedEventsAreSkipped)
{
    NoticeRecorder shown;
    TudpSocket socket;
    // With no handlers assigned, these events without an error are skipped and show nothing.
    for (const std::uint16_t event : {1, 2, 32})
        socket.WMAsyncSelect(event, 0);
    EXPECT_TRUE(shown.messages.empty());

    // An error event with no OnError still reports, through the notice; 0x002746 is 10054 in hex.
    socket.WMAsyncSelect(1, 10054); // no OnError: the notice
    ASSERT_EQ(shown.messages.size(), 1u);
    EXPECT_TRUE(shown.messages[0].contains(
        QStringLiteral("Connection reset by peer (Error while receiving.). (error number : 0x002746)")));
}

} // namespace
