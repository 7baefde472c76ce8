#pragma once
// A held key acts once: controls ignore the repeats the X server sends while a key is held down, and
// rely on Qt marking them. Qt's X11 backend tells a repeat from a new press by finding the repeated
// press already queued behind the server's synthetic release; when its reader thread has not read it
// yet (a busy machine), the repeat arrives as a new press. The server gives the synthetic release and
// its press the same timestamp, which no person's release and next press share: such a press is
// delivered again marked as a repeat.

class QKeyEvent;

namespace wenlow {

// Installs the correction on the application (once; a later call moves it ahead of the application's
// other event filters, so they see the corrected press).
void markMissedKeyRepeats();

} // namespace wenlow
