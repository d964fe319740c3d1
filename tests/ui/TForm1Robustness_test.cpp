#include "tests/ui/TForm1Support.h"

#include <QRandomGenerator>

namespace form1test {
namespace {

// Whatever the network sends, the window keeps working: random datagrams of
// every size and kind, many with no terminators, then ordinary traffic.
TEST_F(MainWindowTest, SurvivesArbitraryDatagramsAndKeepsWorking)
{
    startForm();
    LoopbackSocket peer("127.0.0.2");
    QRandomGenerator random(20261214); // fixed: a failure replays exactly
    const std::uint8_t kinds[] = {mkMail, mkChat, mkLeave, mkHere, mkJoin, mkEnum, 1, 9, 254};

    std::vector<QByteArray> noise;
    for (int i = 0; i < 400; ++i) {
        QByteArray bytes(random.bounded(700), '\0');
        for (char& b : bytes)
            b = static_cast<char>(random.bounded(256));
        if (!bytes.isEmpty())
            bytes[0] = static_cast<char>(kinds[random.bounded(int(std::size(kinds)))]);
        noise.push_back(bytes);
    }
    for (std::size_t start = 0; start < noise.size(); start += 50)
        feed(peer, std::vector<QByteArray>(noise.begin() + start, noise.begin() + start + 50));

    // Each answer to a who-is-there went back to the asker; drain them.
    while (peer.receive(0)) { }
    form->roster->clear();
    feed(peer, {datagram(mkJoin, "After"), datagram(mkChat, "After", "still here")});
    EXPECT_EQ(rowsOf(*form), (std::vector<Row>{{"After", "127.0.0.2"}}));
    EXPECT_EQ(poolLines(*form).last(), QStringLiteral("<\u2068After\u2069> \u2068still here\u2069"));
    for (const QByteArray& item : form->mailbox.items())
        EXPECT_FALSE(item.contains('\0')) << "names and texts end at their first NUL";
}

} // namespace
} // namespace form1test
