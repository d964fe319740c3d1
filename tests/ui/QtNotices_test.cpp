#include "ui/QtNotices.h"

#include "core/Notices.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

QList<QMessageBox*> openBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            boxes.append(box);
    return boxes;
}

// Runs `body` inside a running event loop, as the program's handlers run.
void insideEventLoop(const std::function<void()>& body)
{
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        body();
        loop.quit();
    });
    loop.exec();
}

class QtNoticesTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_saved = notices();
        installQtNotices();
    }
    void TearDown() override
    {
        for (QMessageBox* box : openBoxes())
            box->close();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        notices() = m_saved;
    }

private:
    Notices m_saved;
};

TEST_F(QtNoticesTest, NoticesStackWithoutNestingTheEventLoop)
{
    int returned = 0;
    insideEventLoop([&] {
        showMessage(QStringLiteral("You have new mail from <b>Alpha</b>"));
        ++returned; // reached at once: the box runs no loop of its own
        showMessage(QStringLiteral("You have new mail from Beta"));
        ++returned;
        EXPECT_EQ(openBoxes().size(), 2) << "each mail keeps its notice";
    });
    EXPECT_EQ(returned, 2);
    const QList<QMessageBox*> boxes = openBoxes();
    ASSERT_EQ(boxes.size(), 2);
    for (QMessageBox* box : boxes) {
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Kestro"));
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
        EXPECT_EQ(box->textFormat(), Qt::PlainText) << "names come from the network";
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
        EXPECT_TRUE(box->testAttribute(Qt::WA_DeleteOnClose));
        const QPoint screenMiddle = box->screen()->availableGeometry().center();
        EXPECT_LE((box->frameGeometry().center() - screenMiddle).manhattanLength(), 2) << "centred on the screen";
    }
    QStringList texts;
    for (QMessageBox* box : boxes)
        texts.append(box->text());
    texts.sort();
    EXPECT_EQ(texts, (QStringList{"You have new mail from <b>Alpha</b>", "You have new mail from Beta"}));
}

// A subnet that mails every few seconds must not keep the user from chatting:
// while mail notices are open, no window is blocked by them.
TEST_F(QtNoticesTest, MailNoticesBlockNoWindow)
{
    insideEventLoop([] {
        notices().showNotice(1, QStringLiteral("You have new mail from \u2068Alpha\u2069"), nullptr);
        notices().showNotice(2, QStringLiteral("3 more new mails arrived, from Beta"), nullptr);
    });
    const QList<QMessageBox*> boxes = openBoxes();
    ASSERT_EQ(boxes.size(), 2);
    for (QMessageBox* box : boxes)
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(QtNoticesTest, TheErrorBoxCarriesTheStopIcon)
{
    insideEventLoop([] { showErrorBox(QStringLiteral("Cannot create file messages.txt.")); });
    const QList<QMessageBox*> boxes = openBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.first()->icon(), QMessageBox::Critical);
    EXPECT_EQ(boxes.first()->windowTitle(), QStringLiteral("Kestro"));
    EXPECT_EQ(boxes.first()->text(), QStringLiteral("Cannot create file messages.txt."));
    EXPECT_EQ(boxes.first()->standardButtons(), QMessageBox::Ok);
}

TEST_F(QtNoticesTest, OutsideTheEventLoopABoxWaitsForItsOk)
{
    // Before the program's loop starts (a mailbox that cannot be read) or
    // after it ended (one that cannot be written), a box that did not wait
    // would never be seen.
    bool sawBox = false;
    QTimer::singleShot(0, [&] {
        const QList<QMessageBox*> boxes = openBoxes();
        sawBox = boxes.size() == 1;
        for (QMessageBox* box : boxes)
            box->button(QMessageBox::Ok)->click();
    });
    showErrorBox(QStringLiteral("Cannot open file messages.txt."));
    EXPECT_TRUE(sawBox);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(openBoxes().isEmpty());
}

} // namespace
