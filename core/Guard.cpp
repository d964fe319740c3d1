/*
 * Runs handler bodies so that no exception escapes them. runGuarded turns a failure into an error
 * box, runReportingToStderr turns it into a line on standard error, and both word the text through
 * errorBoxText.
 */
#include "core/Guard.h"

#include "core/Notices.h"

#include <cstdio>
#include <exception>

QString errorBoxText(const QString& exceptionText)
{
    // For example "Disk full" becomes "Disk full.", while "Disk full." and an empty text stay as
    // they are.
    if (!exceptionText.isEmpty() && exceptionText.back() > QLatin1Char('.'))
        return exceptionText + QLatin1Char('.');
    return exceptionText;
}

void runGuarded(const std::function<void()>& body)
{
    QString failure;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("Unknown exception");
    }
    // Shown outside the handlers above, and guarded itself: whatever the box
    // does, nothing crosses the event loop.
    try {
        showErrorBox(errorBoxText(failure));
    } catch (...) { }
}

void runReportingToStderr(const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        // The same wording as the box with a "Kestro: " prefix, e.g. "Kestro: Disk full.".
        std::fprintf(stderr, "Kestro: %s\n", qUtf8Printable(errorBoxText(QString::fromUtf8(e.what()))));
    } catch (...) {
        std::fprintf(stderr, "Kestro: Unknown exception\n");
    }
}
