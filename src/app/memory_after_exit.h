#pragma once

// Giving a big address space back to the system takes the kernel about a quarter of a second
// per gigabyte on the machines we measured, and a process counts as ended (its parent's wait
// returns, the desktop sees it go) only after that. Called last thing before the process
// ends: a helper that shares the address space, and nothing else of the process, holds it
// until the process has ended and then lets it go, so the process ends at once whatever the
// log holds. Does nothing where the helper cannot be made (and under the sanitizers, whose
// runtime must see every thread).
void releaseMemoryAfterExit() noexcept;
