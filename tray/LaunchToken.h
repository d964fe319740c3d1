#pragma once

#include <QByteArray>

#include <functional>
#include <optional>

class QWidget;

// The token a launcher gives the program it starts, with which that
// program may bring a window to the front past the desktop's
// focus-stealing prevention: XDG_ACTIVATION_TOKEN on Wayland,
// DESKTOP_STARTUP_ID (startup notification) on X11. A second start of the
// program hands its token to the running one, whose window then comes
// forward as if the user had started it.

// 1 to 255 printable ASCII characters, no space: what launchers make, and
// safe in one line of the hand-over.
bool isLaunchToken(const QByteArray& token);

// This start's token (XDG_ACTIVATION_TOKEN before DESKTOP_STARTUP_ID);
// empty when there is none fit to hand over.
QByteArray launchToken();

// The hand-over request: "show\n", or "show TOKEN\n" with this start's
// token. A Kestro that knows no tokens answers only the first.
QByteArray showRequest(const QByteArray& token);
// The token of a request line ("show" alone: an empty one); nothing when
// the line is no show request.
std::optional<QByteArray> tokenOfShowRequest(const QByteArray& line);

// Brings `window` to the front by way of `bringToFront` (which shows,
// raises and activates it), handing the desktop `token` so the activation
// counts as the user's. Returns whether the token reached the desktop:
// false without a token, or where the windows are on neither Wayland nor
// X11.
bool bringToFrontWithToken(QWidget* window, const QByteArray& token, const std::function<void()>& bringToFront);
