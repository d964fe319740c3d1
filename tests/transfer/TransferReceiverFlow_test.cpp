#include "transfer/TransferReceiver.h"

#include "tests/support/EventLoop.h"
#include "tests/transfer/TransferTestFiles.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using testsupport::runEventLoopUntil;

// DATA that arrives faster than the disk takes it makes the receiver busy
// (the link stops reading); once the worker has caught up it says so,
// however many pieces that took.
TEST(TransferReceiverFlow, ABusyReceiverSaysWhenItIsReadyForMore)
{
    QTemporaryDir state, folder;
    constexpr qsizetype kSize = kTransferWindow + 4 * kMaxDataBytes;
    const QByteArray bytes = patternBytes(kSize, 7);
    TransferOffer offer;
    offer.id = QByteArray(kTransferIdSize, 'f');
    offer.entries = {{EntryKind::File, "flow.bin", kSize, Sha256::of(bytes)}};

    TransferReceiver receiver(QStringLiteral("alpha"), state.path());
    bool asked = false;
    bool accepted = false;
    int ready = 0;
    bool ended = false;
    bool ok = false;
    QObject::connect(&receiver, &TransferReceiver::offered, &receiver, [&] { asked = true; });
    QObject::connect(&receiver, &TransferReceiver::send, &receiver, [&](TransferMessageType type, const QByteArray&) {
        accepted = accepted || type == TransferMessageType::Accept;
    });
    QObject::connect(&receiver, &TransferReceiver::readyForMore, &receiver, [&] { ++ready; });
    QObject::connect(&receiver, &TransferReceiver::finished, &receiver, [&](bool good, const QString&) {
        ended = true;
        ok = good;
    });
    receiver.receive(TransferMessageType::Offer, encodeOffer(offer));
    ASSERT_TRUE(runEventLoopUntil([&] { return asked; }));
    receiver.accept(folder.path());
    ASSERT_TRUE(runEventLoopUntil([&] { return accepted; }));

    // All of it at once, without a turn of the event loop in between.
    for (qsizetype at = 0; at < kSize; at += kMaxDataBytes)
        receiver.receive(
            TransferMessageType::Data,
            encodeData(offer.id, 0, at, QByteArrayView(bytes).sliced(at, std::min(kMaxDataBytes, kSize - at))));
    EXPECT_TRUE(receiver.isBusy());
    ASSERT_TRUE(runEventLoopUntil([&] { return ready > 0; }));
    EXPECT_FALSE(receiver.isBusy());
    EXPECT_EQ(1, ready);

    receiver.receive(TransferMessageType::EntryDone, encodeEntryDone({offer.id, 0}));
    ASSERT_TRUE(runEventLoopUntil([&] { return ended; }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes, readFileBytes(nativeOf(folder.path()) + "/flow.bin"));
}
