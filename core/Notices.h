#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The side effects logic cannot test, behind one seam each. The program
// installs the real ones (message boxes, the desktop's beep); tests install
// recorders. Unset members do nothing.
struct Notices {
    // A program notice: title "Kestro", no icon, one OK, plain text.
    std::function<void(const QString& text)> showMessage;
    // The error box of a failed handler: title "Kestro", stop icon, one OK.
    std::function<void(const QString& text)> showError;
    std::function<void()> beep;
    // A program notice that lets the program run on while it is open. A call
    // with the key of a notice still open changes that notice's text; the
    // notice calls onClosed once the user has confirmed it. Unset: the text
    // goes to showMessage and counts as confirmed at once.
    std::function<void(int key, const QString& text, std::function<void()> onClosed)> showNotice;
    // A question with a few answers, the captions of its buttons; the last
    // is the answer of Escape and of the close box. The program runs on while
    // it is open; `answered` gets the index of the answer chosen. Unset: the
    // last answer, at once.
    std::function<void(const QString& text, const QStringList& answers, std::function<void(int)> answered)> ask;
};

Notices& notices();

void showMessage(const QString& text);
void showErrorBox(const QString& text);
void beep();
void showNotice(int key, const QString& text, std::function<void()> onClosed);
void askUser(const QString& text, const QStringList& answers, std::function<void(int)> answered);
