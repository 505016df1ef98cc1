#pragma once

// Every end of the program has exit status 0: the program's own end, a start the toolkit
// cannot make (no display to connect to), and a display that goes away under the window, an
// X server or a Wayland compositor. The toolkit ends the process with 1 in the last two
// cases, each by a road of its own, and this is where each of them is turned into a 0.
//
// All of the toolkit's messages go through one handler, installed here, which passes them on
// to the toolkit's own output as the user's logging rules (QT_LOGGING_RULES, qtlogging.ini)
// have them. The display's end is told by the toolkit in a warning, which those rules may
// silence before any handler sees it; so the handler sees the toolkit's plain warnings in any
// case, and drops those the rules would have dropped.
//
// Once the display is gone nothing the program still does can be seen: the workers hold
// nothing that outlives the process, and the kernel closes the socket. So that end is
// standard output and error flushed, then _Exit(0), once, whichever thread learns of it
// first.

// In main, before the application object: from here on a fatal message of the toolkit ends
// the process with 0, as the toolkit cannot start; its reason is on standard error.
void installExitPolicy() noexcept;

// Once the application object is up, on the main thread: from here on a fatal message ends
// the process as the toolkit ends it, and a display that goes away ends it with 0.
void toolkitStarted() noexcept;

// The program's own end has begun (the loop is over): what the toolkit does from here on is
// its own teardown.
void orderlyEndBegun() noexcept;
