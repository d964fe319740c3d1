#pragma once

// Installs the desktop's notices behind the seams of core/Notices.h: message
// boxes titled "Kestro" with one OK, plain text, centred on the screen, and
// the desktop's beep. While the event loop runs, a box is opened without a
// loop of its own (application-modal, deleted when closed), so a burst of
// notices stacks up instead of nesting loops; before the loop starts or
// after it has ended, a box runs its own loop, or nobody would ever see it.
void installQtNotices();
