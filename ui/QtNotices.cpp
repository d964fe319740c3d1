#include "ui/QtNotices.h"

#include "core/Notices.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace {

void showBox(QMessageBox::Icon icon, const QString& text)
{
    // No parent: Qt centres a parentless dialog on the screen.
    auto* box = new QMessageBox(icon, QStringLiteral("Kestro"), text, QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText); // names and texts come from the network
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    if (QThread::currentThread()->loopLevel() > 0)
        box->show();
    else
        box->exec();
}

} // namespace

void installQtNotices()
{
    notices().showMessage = [](const QString& text) { showBox(QMessageBox::NoIcon, text); };
    notices().showError = [](const QString& text) { showBox(QMessageBox::Critical, text); };
    notices().beep = [] { QApplication::beep(); };
}
