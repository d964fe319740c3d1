#pragma once

#include <QString>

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
};

Notices& notices();

void showMessage(const QString& text);
void showErrorBox(const QString& text);
void beep();
