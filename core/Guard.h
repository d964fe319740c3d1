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
