#include "core/Notices.h"

Notices& notices()
{
    static Notices instance;
    return instance;
}

void showMessage(const QString& text)
{
    if (notices().showMessage)
        notices().showMessage(text);
}

void showErrorBox(const QString& text)
{
    if (notices().showError)
        notices().showError(text);
}

void beep()
{
    if (notices().beep)
        notices().beep();
}
