#pragma once

#include <functional>
#include <memory>

class TForm1;
class TerminationRequests;

// Before the application object: makes sure a platform the toolkit can start is at hand.
// Where none is (a Wayland-only session without the toolkit's Wayland plugin, no display at
// all), says on standard error, in one line, what to install or set, and returns false: the
// program then ends with status 0 without trying. Where a Wayland session also offers an X
// display, the toolkit is told to fall back to it should the Wayland connection fail. A
// platform chosen in QT_QPA_PLATFORM is the user's, and is left alone.
bool preparePlatform() noexcept;

// The program entry once the application object exists: builds the window with
// `createForm` into Form1, shows it, runs the loop, and takes everything down again. An
// Exception on the way is shown in the error box, anything else in an empty one; a
// termination request ends it like closing the window. Returns 0 on every road.
int runEntry(TerminationRequests& termination,
             const std::function<std::unique_ptr<TForm1>()>& createForm) noexcept;
