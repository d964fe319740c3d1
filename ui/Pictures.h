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
// The same computer with what the Kestro link knows of it in its lower
// right corner: a padlock (the link), a green tick (verified), a warning
// triangle (its key changed); greyed when it is gone.
QPixmap linkComputerPicture();
QPixmap verifiedComputerPicture();
QPixmap keyChangedComputerPicture();
QPixmap goneComputerPicture();

// 16 x 16: the network picture at half size, each pixel the colour most of
// its 2 x 2 block has, so it stays sharp and in the 16 colours.
QPixmap networkPicture16();
// A picture at half its size that way (its side even).
QImage halved(const QImage& picture);

// The program's icon, one picture at every size the desktop draws (title
// bar, taskbar, task switcher, menus): the network, at 16 and 32 pixels.
QIcon mainWindowIcon();
