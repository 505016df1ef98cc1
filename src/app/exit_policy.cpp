#include "exit_policy.h"

#include <QtGui/qguiapplication_platform.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QString>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Phase { kStarting, kRunning, kEnding };

std::atomic<Phase> g_phase{Phase::kStarting};
std::atomic<bool> g_onWayland{false};
// What the user's rules say of the toolkit's plain warnings, which the handler sees in any
// case (see keepPlainWarningsInView).
std::atomic<bool> g_plainWarningsWanted{true};
std::atomic_flag g_displayGone = ATOMIC_FLAG_INIT;

QtMessageHandler g_toolkitOutput = nullptr;
QLoggingCategory::CategoryFilter g_rules = nullptr;

// A message without a category of its own is the default category's.
bool plainCategory(const char* category) {
    return !category || std::strcmp(category, "default") == 0;
}

// The toolkit applies the logging rules to its plain warnings before it calls any handler;
// a silenced one never reaches us. The rules are applied as ever, and their verdict on
// those warnings kept for the handler, which drops them itself.
void keepPlainWarningsInView(QLoggingCategory* category) {
    if (g_rules) g_rules(category);
    if (!plainCategory(category->categoryName())) return;
    g_plainWarningsWanted = category->isWarningEnabled();
    category->setEnabled(QtWarningMsg, true);
}

// The display is gone: one end, from whichever thread heard of it first, after `say` (the
// toolkit's word of it, where it has one to pass on). Another thread that hears of it
// meanwhile must neither say it again nor go back to the toolkit, which would end the process
// with 1: it waits for the end, which comes at once.
template <typename Say>
[[noreturn]] void endWithoutDisplay(Say&& say) noexcept {
    if (g_displayGone.test_and_set()) {
        for (;;) ::pause();
    }
    say();
    std::fflush(nullptr);
    std::_Exit(0);
}

// Qt's Wayland plugin says so in a warning that begins with these words ("... broke. Did
// the Wayland compositor die?", or "... experienced a fatal error: ...") and then ends the
// process at once with _exit(1): there is no exit processing to look in, and no connection
// state to ask, so the warning is the last the program hears of it.
bool waylandConnectionLost(QtMsgType type, const char* category, const QString& message) {
    return type == QtWarningMsg && plainCategory(category) &&
           message.startsWith(QLatin1String("The Wayland connection ")) &&
           (g_onWayland || g_phase == Phase::kStarting);
}

void onToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool wanted =
        type != QtWarningMsg || !plainCategory(context.category) || g_plainWarningsWanted;
    const auto pass = [&] {
        if (wanted) g_toolkitOutput(type, context, message);
    };
    if (g_phase != Phase::kEnding && waylandConnectionLost(type, context.category, message))
        endWithoutDisplay(pass);
    pass();
    // The toolkit cannot start (no display to connect to): it has said why, and the exit
    // status stays 0. Later, a fatal message ends the process as the toolkit ends it.
    if (type == QtFatalMsg && g_phase == Phase::kStarting) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

// Qt's X11 plugin, once the connection to the X server has failed, says so and calls
// exit(1): the exit handlers run, and the connection's state tells why.
void endIfX11Gone() {
    if (g_phase == Phase::kEnding) return;
    const auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    const auto* x11 =
        application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || xcb_connection_has_error(x11->connection()) == 0) return;
    // The toolkit has said it already.
    endWithoutDisplay([] {});
}

}  // namespace

void installExitPolicy() noexcept {
    g_toolkitOutput = qInstallMessageHandler(onToolkitMessage);
    g_rules = QLoggingCategory::installFilter(keepPlainWarningsInView);
}

void toolkitStarted() noexcept {
    g_onWayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    g_phase = Phase::kRunning;
    [[maybe_unused]] static const bool registered = std::atexit(endIfX11Gone) == 0;
}

void orderlyEndBegun() noexcept { g_phase = Phase::kEnding; }
