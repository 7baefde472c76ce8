#pragma once
// A held key acts once, and two quick presses act twice. Qt's X11 backend takes a release followed by
// a press of the same key in the same millisecond for the server's auto-repeat, which also swallows a
// real double press (xdotool, a password manager's auto-type, a remote desktop); and while a key is
// held the server sends a release with every repeat, so controls that act on the release act on each.
// The server can report a held key exactly instead (XKB's detectable auto-repeat: repeats come as
// presses without releases): it is asked for on the application's connection, and every key event is
// then marked from what the server reported (a press of a key that is already down is a repeat,
// nothing else is). Where the server cannot do that, a press that shares its key and timestamp with
// the release before it (which no person's release and next press share) is marked as a repeat, as a
// busy machine's reader thread may have missed it.

namespace wenlow {

// Installs the marking on the application (once; a later call moves it ahead of the application's
// other event filters, so they see the corrected event).
void markMissedKeyRepeats();
// Whether held keys are reported exactly (the server does detectable auto-repeat for us).
bool keyRepeatsExact();

} // namespace wenlow
