#pragma once

class QWidget;

// Makes a window visible and brings it to the front. A window the user
// minimised comes back in the state it had before (normal or maximised):
// show() alone leaves a minimised window minimised, out of the user's sight.
void bringToFront(QWidget* window);
