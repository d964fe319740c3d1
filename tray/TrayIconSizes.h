#pragma once

#include <QIcon>

// The sizes a tray host may draw the icon at: 16 and 22 pixels in panels
// at the usual scale, the rest on HiDPI screens or bigger panels. A
// StatusNotifier host is sent every one of them and picks its own.
inline constexpr int trayIconSizes[] = {16, 22, 32, 48, 64};

// The picture at each tray size, every one of its pixels kept sharp: a
// size the picture has is taken as it is; any other is the largest whole
// multiple of one of its sizes that fits (each pixel a square of pixels),
// centred on a transparent square. Only a picture larger than the size is
// scaled down smoothly. So a mark drawn into the picture shows at every size.
QIcon atTraySizes(const QIcon& picture);

// The icon at the tray sizes with the unread mark drawn on each: a red disc
// ringed in white in the lower right corner, about seven sixteenths of the
// side, so it reads at 16 pixels and at 64 alike.
QIcon withUnreadMark(const QIcon& traySizes);
