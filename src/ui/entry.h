#pragma once

#include <functional>
#include <memory>

class TForm1;
class TerminationRequests;

// The program entry once the application object exists: builds the window with
// `createForm` into Form1, shows it, runs the loop, and takes everything down again. An
// Exception on the way is shown in the error box, anything else in an empty one; a
// termination request ends it like closing the window. Returns 0 on every road.
int runEntry(TerminationRequests& termination,
             const std::function<std::unique_ptr<TForm1>()>& createForm) noexcept;
