/*
 * Forwards each side effect to the one process-wide Notices instance, doing nothing when a member
 * is unset, except that showNotice and askUser fall back to an immediate answer.
 */
#include "core/Notices.h"

#include <utility>

Notices& notices()
{
    // A function-local static, made on the first call, so whatever installs the members and every
    // caller share one instance.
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

void showNotice(int key, const QString& text, std::function<void()> onClosed)
{
    if (notices().showNotice) {
        notices().showNotice(key, text, std::move(onClosed));
        return;
    }
    // Without showNotice the text goes to showMessage and the notice counts as closed at once.
    showMessage(text);
    if (onClosed)
        onClosed();
}

void askUser(const QString& text, const QStringList& answers, std::function<void(int)> answered)
{
    if (notices().ask) {
        notices().ask(text, answers, std::move(answered));
        return;
    }
    // Without ask the last answer is taken at once: {"Yes", "No"} gives index 1; with no answers
    // the callback is never called.
    if (answered && !answers.isEmpty())
        answered(static_cast<int>(answers.size()) - 1);
}
