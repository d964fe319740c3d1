#pragma once

#include <QString>

#include <functional>

// The error box text of a failed handler: a full stop is appended when the
// text's last character sorts after ".".
QString errorBoxText(const QString& exceptionText);

// Every handler body runs through this: an exception never crosses the
// event loop; it ends the handler and shows the error box.
void runGuarded(const std::function<void()>& body);

// For the end of a session, when no one is there to confirm an error box:
// the failure goes to standard error instead, and the program goes on ending.
void runReportingToStderr(const std::function<void()>& body);

// A handler as it is connected: the member runs through runGuarded with the
// arguments of the signal or callback, so every window guards its handlers
// the same way, at the connection:
//     connect(button, &QPushButton::clicked, this, guarded(this, &TForm4::Button1Click));
// The returned callable takes exactly the handler's parameters; a signal
// with more arguments passes only the first ones, as Qt does for any slot.
template <class Object, class... Args> auto guarded(Object* object, void (Object::*handler)(Args...))
{
    return [object, handler](Args... args) { runGuarded([&] { (object->*handler)(args...); }); };
}
