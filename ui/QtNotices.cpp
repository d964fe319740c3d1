#include "ui/QtNotices.h"

#include "core/Notices.h"

#include <QApplication>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <utility>

namespace {

// Once the box has its final size: a message box sizes itself to its text
// only as it is shown, so centring it any earlier puts it off centre.
void centreOnScreen(QWidget* box)
{
    QScreen* screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = box->frameGeometry();
    frame.moveCenter(screen->geometry().center());
    box->move(frame.topLeft());
}

QMessageBox* makeBox(QMessageBox::Icon icon, const QString& text)
{
    auto* box = new QMessageBox(icon, QStringLiteral("Kestro"), text, QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText); // names and texts come from the network
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

void showBox(QMessageBox* box)
{
    if (QThread::currentThread()->loopLevel() > 0) {
        box->show();
        centreOnScreen(box);
    } else {
        QMetaObject::invokeMethod(
            box, [box] { centreOnScreen(box); }, Qt::QueuedConnection);
        box->exec();
    }
}

struct OpenNotice {
    QPointer<QMessageBox> box;
    QString pendingText; // shown at the next refresh
};

QHash<int, OpenNotice>& openNotices()
{
    static QHash<int, OpenNotice> notices;
    return notices;
}

// A notice changing with every mail of a flood is refreshed a few times a
// second, not once a mail: each refresh lays out and moves a window.
constexpr int kRefreshMs = 100;

void refresh(int key)
{
    const auto open = openNotices().find(key);
    if (open == openNotices().end() || !open->box || open->pendingText.isNull())
        return;
    open->box->setText(open->pendingText);
    open->pendingText = QString();
    open->box->adjustSize();
    centreOnScreen(open->box);
}

void showNoticeBox(int key, const QString& text, std::function<void()> onClosed)
{
    OpenNotice& open = openNotices()[key];
    if (open.box) {
        if (open.pendingText.isNull())
            QTimer::singleShot(kRefreshMs, open.box, [key] { refresh(key); });
        open.pendingText = text;
        return;
    }
    QMessageBox* box = makeBox(QMessageBox::NoIcon, text);
    // A subnet that mails every few seconds must not keep the user from chatting.
    box->setWindowModality(Qt::NonModal);
    open.box = box;
    open.pendingText = QString();
    QObject::connect(box, &QObject::destroyed, [key, onClosed = std::move(onClosed)] {
        openNotices().remove(key);
        if (onClosed)
            onClosed();
    });
    showBox(box);
}

void askBox(const QString& text, const QStringList& answers, std::function<void(int)> answered)
{
    QMessageBox* box = makeBox(QMessageBox::NoIcon, text);
    box->setStandardButtons(QMessageBox::NoButton);
    QList<QAbstractButton*> buttons;
    for (qsizetype i = 0; i < answers.size(); ++i) {
        const bool last = i + 1 == answers.size();
        buttons.append(box->addButton(answers.at(i), last ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
    }
    if (!buttons.isEmpty()) {
        box->setDefaultButton(qobject_cast<QPushButton*>(buttons.back()));
        box->setEscapeButton(buttons.back());
    }
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [buttons, answered = std::move(answered)](QAbstractButton* button) {
                         const auto index = buttons.indexOf(button);
                         if (index >= 0 && answered)
                             answered(static_cast<int>(index));
                     });
    showBox(box);
}

} // namespace

void installQtNotices()
{
    notices().showMessage = [](const QString& text) { showBox(makeBox(QMessageBox::NoIcon, text)); };
    notices().showError = [](const QString& text) { showBox(makeBox(QMessageBox::Critical, text)); };
    notices().beep = [] { QApplication::beep(); };
    notices().showNotice = showNoticeBox;
    notices().ask = askBox;
}
