/*
 * Hands a launcher's activation token from a second start to the running instance and uses it to
 * bring a window forward. launchToken reads the token from the environment, showRequest frames it
 * as one line, and tokenOfShowRequest parses it back, both validated by isLaunchToken.
 * bringToFrontWithToken sets the Wayland variable around the caller's bringToFront; on X11 it
 * activates the window once it is exposed, deferring through WhenExposed.
 */
#include "tray/LaunchToken.h"

#include "tray/X11Desktop.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

constexpr qsizetype kTokenMax = 255;
const char kWaylandVariable[] = "XDG_ACTIVATION_TOKEN";
const char kX11Variable[] = "DESKTOP_STARTUP_ID";

// Runs `work` once the window is on screen: the window manager activates
// only a mapped window, and one just shown from the tray maps later.
class WhenExposed : public QObject {
public:
    // Parented to the window, so it is deleted with a window never exposed; otherwise it deletes
    // itself after running once.
    WhenExposed(QWindow* window, std::function<void()> work)
        : QObject(window)
        , m_work(std::move(work))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            m_work();
            deleteLater();
        }
        // False lets the Expose event still reach the window.
        return false;
    }

private:
    std::function<void()> m_work;
};

bool onWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

} // namespace

// Only bytes 0x21 to 0x7e pass: "abc def" fails for its space, and non-ASCII bytes fail as well.
bool isLaunchToken(const QByteArray& token)
{
    return !token.isEmpty() && token.size() <= kTokenMax
        && std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

QByteArray launchToken()
{
    for (const char* variable : {kWaylandVariable, kX11Variable}) {
        QByteArray token = qgetenv(variable);
        if (isLaunchToken(token))
            return token;
    }
    return QByteArray();
}

QByteArray showRequest(const QByteArray& token)
{
    return token.isEmpty() ? QByteArray("show\n") : "show " + token + '\n';
}

std::optional<QByteArray> tokenOfShowRequest(const QByteArray& line)
{
    if (line == "show\n")
        return QByteArray();
    if (!line.startsWith("show ") || !line.endsWith('\n'))
        return std::nullopt;
    // Strips "show " and the newline: "show ab\n" (8 bytes) gives mid(5, 2) = "ab"; "show \n"
    // gives an empty token, which isLaunchToken rejects.
    const QByteArray token = line.mid(5, line.size() - 6);
    if (!isLaunchToken(token))
        return std::nullopt;
    return token;
}

bool bringToFrontWithToken(QWidget* window, const QByteArray& token, const std::function<void()>& bringToFront)
{
    // Without a usable token the window is still brought forward; false reports only that no token
    // reached the desktop.
    if (!isLaunchToken(token) || !window) {
        bringToFront();
        return false;
    }
    if (onWayland()) {
        // Qt's Wayland activation takes the token from here and removes it;
        // one it did not take must not reach a program started later.
        qputenv(kWaylandVariable, token);
        bringToFront();
        qunsetenv(kWaylandVariable);
        return true;
    }
    // On X11 the window is shown first, since the activation needs its window handle and a mapped
    // window.
    bringToFront();
    QWindow* handle = window->windowHandle();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !handle)
        return false;
    // The QPointer skips a window destroyed before exposure; endLaunch follows only a successful
    // activateAsLaunched.
    const auto underLaunch = [handle = QPointer<QWindow>(handle), token] {
        if (handle && activateAsLaunched(handle, token))
            endLaunch(handle, token);
    };
    if (handle->isExposed())
        underLaunch();
    else
        new WhenExposed(handle, underLaunch); // owned by the window
    return true;
}
