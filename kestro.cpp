#include "ui/Pictures.h"
#include "ui/QtNotices.h"
#include "ui/TForm1.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"

#include <QApplication>

#include <memory>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestro"));
    QApplication::setWindowIcon(networkPicture());
    // The program ends when the main window's close proceeds, not when the
    // last window goes to the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    installQtNotices();

    auto form1 = std::make_unique<TForm1>();
    auto form2 = std::make_unique<TForm2>();
    auto form3 = std::make_unique<TForm3>(form1->mailbox);
    auto form4 = std::make_unique<TForm4>(*form1->udpSocket1, form1->namebuf);
    form1->attachDialogs(form2.get(), form3.get(), form4.get());

    // An end of session that came while a start-up error box waited for its
    // OK has already closed the main window: then the loop never starts.
    int result = 0;
    if (!form1->exiting) {
        form1->show();
        result = QApplication::exec();
    }

    form1->attachDialogs(nullptr, nullptr, nullptr);
    form4.reset();
    form3.reset();
    form2.reset();
    form1.reset();
    return result;
}
