#include "entry.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QLibraryInfo>
#include <QStringList>
#include <cstdio>

#include "application.h"
#include "error_box.h"
#include "exceptions.h"
#include "form1.h"
#include "termination_requests.h"

namespace {

// Where the toolkit looks for its platform plugins: the folders in QT_QPA_PLATFORM_PLUGIN_PATH
// and the "platforms" folder under each of QT_PLUGIN_PATH and its own plugin folder.
QStringList platformPluginFolders() {
    QStringList folders;
    const QString separator(QDir::listSeparator());
    for (const QString& folder :
         qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH").split(separator, Qt::SkipEmptyParts))
        folders << folder;
    for (const QString& folder :
         qEnvironmentVariable("QT_PLUGIN_PATH").split(separator, Qt::SkipEmptyParts))
        folders << folder + QStringLiteral("/platforms");
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    return folders;
}

bool havePlatformPlugin(const QStringList& folders, const QStringList& names) {
    for (const QString& folder : folders) {
        const QDir dir(folder);
        for (const QString& name : names)
            if (dir.exists(name)) return true;
    }
    return false;
}

void say(const char* line) {
    std::fputs(line, stderr);
    std::fflush(stderr);
}

}  // namespace

bool preparePlatform() noexcept {
    try {
        if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return true;
        const QStringList folders = platformPluginFolders();
        const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
        const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
        const bool waylandPlugin = havePlatformPlugin(
            folders,
            {QStringLiteral("libqwayland-generic.so"), QStringLiteral("libqwayland-egl.so")});
        const bool x11Plugin = havePlatformPlugin(folders, {QStringLiteral("libqxcb.so")});
        if (wayland && waylandPlugin) {
            // The toolkit picks Wayland here, or X11 on GNOME; either way, one that fails to
            // connect is followed by the other rather than by no window at all.
            if (x11 && x11Plugin) qputenv("QT_QPA_PLATFORM", "wayland;xcb");
            return true;
        }
        if (x11 && x11Plugin) {
            // A Wayland session without the toolkit's Wayland plugin still has its X server.
            if (wayland) qputenv("QT_QPA_PLATFORM", "xcb");
            return true;
        }
        if (wayland) {
            say("udpchat: cannot open a window in this Wayland session: install qt6-wayland "
                "(sudo apt-get install qt6-wayland), or set QT_QPA_PLATFORM=xcb with an X "
                "display (DISPLAY, e.g. XWayland)\n");
            return false;
        }
        if (!x11) {
            say("udpchat: no display to open the window on: start it in a desktop session, "
                "or set DISPLAY (X11) or WAYLAND_DISPLAY (Wayland, with qt6-wayland)\n");
            return false;
        }
        // An X display without the toolkit's X11 plugin: the toolkit says what it has.
        return true;
    } catch (...) {
        return true;
    }
}

int runEntry(TerminationRequests& termination,
             const std::function<std::unique_ptr<TForm1>()>& createForm) noexcept {
    std::unique_ptr<TForm1> window;
    try {
        // A request that came while the program was starting: nothing is shown, nothing is
        // left running.
        if (termination.requested()) return 0;
        try {
            window = createForm();
        } catch (...) {
            Form1 = nullptr;
            termination.accept();
            throw;
        }
        Form1 = window.get();
        // The workers run by now, with the requests blocked in each of them for good.
        termination.accept();
        if (!termination.requested()) {
            window->show();
            QApplication::exec();
        }
    } catch (const Exception& error) {
        Application::ensureWindowIcon();
        showErrorBox(error);
    } catch (...) {
        Application::ensureWindowIcon();
        showEmptyErrorBox();
    }
    // Exit processing: the window goes before the application object.
    window.reset();
    Form1 = nullptr;
    return 0;
}
