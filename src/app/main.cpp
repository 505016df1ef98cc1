#include <memory>

#include "application.h"
#include "descriptor_headroom.h"
#include "entry.h"
#include "exit_policy.h"
#include "form1.h"
#include "termination_requests.h"

int main(int argc, char* argv[]) {
    // Nothing to show the message in yet; standard error has it, and the exit is as ever 0.
    if (!ensureDescriptorHeadroom(argc > 0 ? argv[0] : nullptr)) return 0;
    // Before the toolkit starts any thread of its own.
    TerminationRequests::blockInThisThread();
    // The program reads no command line: the toolkit is shown the program's name only, so
    // that none of its own options changes what the window does.
    int toolkitArgc = argc > 0 ? 1 : 0;
    char* toolkitArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    if (!preparePlatform()) return 0;
    installExitPolicy();
    Application application(toolkitArgc, toolkitArgv);
    toolkitStarted();
    TerminationRequests termination;
    const int status = runEntry(termination, [] { return std::make_unique<TForm1>(); });
    orderlyEndBegun();
    return status;
}
