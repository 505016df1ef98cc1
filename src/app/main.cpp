#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "application.h"
#include "descriptor_headroom.h"
#include "entry.h"
#include "form1.h"
#include "memory_after_exit.h"
#include "termination_requests.h"

namespace {

QtMessageHandler g_toolkitHandler = nullptr;
std::atomic<bool> g_starting{true};

// The toolkit ends the process when it cannot start at all (no display to connect to). Its
// reason goes to standard error as ever; the exit status stays 0, as on every other road.
void onToolkitStartMessage(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
    if (g_toolkitHandler) g_toolkitHandler(type, context, message);
    if (type != QtFatalMsg || !g_starting.load()) return;
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace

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
    g_toolkitHandler = qInstallMessageHandler(onToolkitStartMessage);
    Application application(toolkitArgc, toolkitArgv);
    // Stays installed beneath the handler the application object adds; from here on a fatal
    // message ends the process as the toolkit ends it.
    g_starting = false;
    TerminationRequests termination;
    // The process ends right after the window: the log need not be taken apart line by line.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [] {
        if (Form1) Form1->leaveLogToProcessEnd();
    });
    const int status = runEntry(termination, [] { return std::make_unique<TForm1>(); });
    releaseMemoryAfterExit();
    return status;
}
