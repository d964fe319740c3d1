#pragma once

#include <QIcon>
#include <QPixmap>

// The program's three pictures, drawn in code in the 16 colours of the
// classic palette on a transparent background.

// 16 x 16: a yellow letter box on a blue post (title bar, tray icon).
QPixmap letterBoxPicture();
// 32 x 32: four boxes hanging from a red line, a yellow flash below (the application).
QPixmap networkPicture();
// 16 x 16: a monitor with a blue screen over a system unit with a green lamp (peer rows).
QPixmap computerPicture();

// The main window's icon: the letter box where the desktop draws 16 pixels
// (title bar), the network where it draws larger (task switcher, taskbar).
QIcon mainWindowIcon();
