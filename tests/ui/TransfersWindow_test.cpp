// The Transfers window: one row per transfer with the buttons that make
// sense at its stage, bars that hold any size, and rows that go when cleared.
#include "ui/TransfersWindow.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

// Builds a transfer whose id is 16 copies of the given character, so tests can tell rows apart by
// that one character. The peer and the single name are the same for every transfer.
TransferInfo transfer(char id, TransferDirection direction, TransferStage stage)
{
    TransferInfo t;
    t.id = QByteArray(16, id);
    t.direction = direction;
    t.peer = "bravo";
    t.names = {QStringLiteral("photos")};
    t.stage = stage;
    return t;
}

} // namespace

// Each case shows a single transfer with id 'x', so showTransfers replaces the previous case's
// row. The visible buttons are then spelled as letters in the fixed order a, d, c, r, o, so each
// expected string must list its letters in that order. The folder is set only in cases that expect
// the open-folder button.
TEST(TransfersWindow, EachStageOffersItsButtons)
{
    using D = TransferDirection;
    using S = TransferStage;
    const struct {
        const char* name;
        D direction;
        S stage;
        bool folder;
        const char* buttons; // a accept, d decline, c cancel, r retry, o open folder
    } cases[] = {
        {"an offer to answer", D::Receiving, S::Offered, false, "ad"},
        {"receiving", D::Receiving, S::Running, true, "co"},
        {"arrived", D::Receiving, S::Done, true, "o"},
        {"cut off, receiving", D::Receiving, S::Waiting, true, "co"},
        {"reading the files", D::Sending, S::Preparing, false, "c"},
        {"waiting for the answer", D::Sending, S::Offered, false, "c"},
        {"sending", D::Sending, S::Running, false, "c"},
        {"cut off, sending", D::Sending, S::Waiting, false, "c"},
        {"sent", D::Sending, S::Done, false, ""},
        {"declined", D::Sending, S::Declined, false, ""},
        {"cancelled", D::Sending, S::Cancelled, false, "r"},
        {"failed", D::Sending, S::Failed, false, "r"},
    };
    TransfersWindow window;
    window.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferInfo t = transfer('x', c.direction, c.stage);
        if (c.folder)
            t.folder = QStringLiteral("/home/a/Downloads/Kestro");
        // Each case passes a list with one transfer, so the row for 'x' is rebuilt or updated to
        // that case's stage.
        window.showTransfers({t});
        TransferRow* row = window.row(t.id);
        ASSERT_NE(nullptr, row);
        QString shown;
        const QList<QPair<QPushButton*, char>> buttons = {{row->acceptButton, 'a'},
                                                          {row->declineButton, 'd'},
                                                          {row->cancelButton, 'c'},
                                                          {row->retryButton, 'r'},
                                                          {row->openFolderButton, 'o'}};
        // isVisibleTo(row) checks each button against its own row, so whether it counts depends on
        // the row's state and not on the window being on screen.
        for (const auto& [button, letter] : buttons)
            if (button->isVisibleTo(row))
                shown += QLatin1Char(letter);
        EXPECT_EQ(QString::fromLatin1(c.buttons), shown);
    }
}

TEST(TransfersWindow, BarsHoldBigFilesAndButtonsNameTheirTransfer)
{
    TransfersWindow window;
    window.show();
    EXPECT_TRUE(window.emptyLabel->isVisibleTo(&window));
    TransferInfo big = transfer('a', TransferDirection::Receiving, TransferStage::Running);
    // The sizes go past the range of an int. The expected bar values of 500 and 750 are 1.5 of 3
    // billion and 4.5 of 6 billion, read as thousandths.
    big.progress = {0, 1'500'000'000, 3'000'000'000, 4'500'000'000, 6'000'000'000, 1, 3, "photos/b.raw"};
    big.folder = QStringLiteral("/in");
    const TransferInfo offer = transfer('b', TransferDirection::Receiving, TransferStage::Offered);
    window.showTransfers({big, offer});
    EXPECT_FALSE(window.emptyLabel->isVisibleTo(&window));
    EXPECT_EQ(2, window.rowCount());
    TransferRow* row = window.row(big.id);
    EXPECT_EQ(500, row->fileBar->value());
    EXPECT_EQ(750, row->totalBar->value());
    EXPECT_TRUE(row->fileLabel->text().contains(QStringLiteral("photos/b.raw")));
    // A receiving transfer's title starts with "From ".
    EXPECT_TRUE(row->title->text().startsWith(QStringLiteral("From ")));

    QList<QByteArray> asked;
    QObject::connect(&window, &TransfersWindow::cancelRequested, [&](const QByteArray& id) { asked << "c" + id; });
    QObject::connect(&window, &TransfersWindow::acceptRequested, [&](const QByteArray& id) { asked << "a" + id; });
    QString opened;
    QObject::connect(&window, &TransfersWindow::openFolderRequested, [&](const QString& f) { opened = f; });
    // Cancel on the big row, accept on the offer, then open folder. The open-folder click reports
    // the transfer's folder "/in" rather than an id.
    row->cancelButton->click();
    window.row(offer.id)->acceptButton->click();
    row->openFolderButton->click();
    // Both ids come back in click order, each tagged with the letter of the signal that carried
    // it.
    EXPECT_EQ((QList<QByteArray>{"c" + big.id, "a" + offer.id}), asked);
    EXPECT_EQ(QStringLiteral("/in"), opened);

    // Leaving the big transfer out of the next list removes its row.
    window.showTransfers({offer});
    EXPECT_EQ(nullptr, window.row(big.id)) << "a cleared row goes";
    EXPECT_EQ(1, window.rowCount());
}
