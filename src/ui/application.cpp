#include "application.h"

#include <QtGui/qguiapplication_platform.h>
#include <dlfcn.h>

#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "error_box.h"
#include "error_text.h"
#include "exceptions.h"
#include "form1.h"
#include "toolkit_translations.h"

namespace {

const QEvent::Type kHandlerEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class HandlerEvent : public QEvent {
  public:
    explicit HandlerEvent(CallRef handler) : QEvent(kHandlerEvent), m_handler(handler) {}
    void run() const { m_handler(); }

  private:
    CallRef m_handler;
};

// The sizes a window manager asks of a window's icon; the larger ones are for the menu and
// come from the icon theme, so start-up does not decode and send them. PNG is built into the
// toolkit: told the format, the reader loads none of the image plugins (GIF, ICO, JPEG and the
// JPEG library) to ask them whether they know the file.
QIcon applicationIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QImageReader reader(QStringLiteral(":/udpchat/udpchat-%1.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImage(reader.read()));
    }
    return icon;
}

std::atomic<bool> g_orderlyEnd{false};
std::thread::id g_mainThread;

// Whether the connection to the X server has failed for good (the server went away).
bool displayConnectionBroken() {
#if QT_CONFIG(xcb)
    const auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application) return false;
    const auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return false;
    // The X11 platform plugin has brought the library in; nothing else of ours needs it.
    void* library = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!library) return false;
    using HasError = int (*)(xcb_connection_t*);
    const auto hasError = reinterpret_cast<HasError>(::dlsym(library, "xcb_connection_has_error"));
    const bool broken = hasError && hasError(x11->connection()) != 0;
    ::dlclose(library);
    return broken;
#else
    return false;
#endif
}

// The display is gone for good: the workers are stopped and the socket closed as on every
// other end (there is no window left to hide), and the process ends with 0. Off the main
// thread the window's parts are not touched; the process ends all the same.
[[noreturn]] void endWithoutDisplay() {
    if (std::this_thread::get_id() == g_mainThread && Form1) Form1->endWithoutDisplay();
    std::fflush(nullptr);
    std::_Exit(0);
}

// When the X server goes away, the toolkit says so on standard error and ends the process
// with exit status 1. Ours is 0 on every road.
void endAfterLostDisplay() {
    if (g_orderlyEnd.load() || !displayConnectionBroken()) return;
    endWithoutDisplay();
}

// When the Wayland compositor goes away, the toolkit's Wayland plugin says so in a warning
// that begins with these words ("... broke. Did the Wayland compositor die?", or "...
// experienced a fatal error: ...") and then ends the process at once with status 1, with no
// exit processing to look in: the warning is the last the program hears of it.
bool waylandConnectionLost(QtMsgType type, const QString& message) {
    return type == QtWarningMsg && message.startsWith(QLatin1String("The Wayland connection ")) &&
           QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

QtMessageHandler g_previousHandler = nullptr;

void onToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (g_previousHandler) g_previousHandler(type, context, message);
    if (!g_orderlyEnd.load() && waylandConnectionLost(type, message)) endWithoutDisplay();
}

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    g_mainThread = std::this_thread::get_id();
    [[maybe_unused]] static const bool exitWatched = std::atexit(endAfterLostDisplay) == 0;
    [[maybe_unused]] static const bool messagesWatched = [] {
        g_previousHandler = qInstallMessageHandler(onToolkitMessage);
        return true;
    }();
    // The application name is the error box's caption. Without a title the boxes still come
    // up, with the toolkit's own name for the program.
    QString title;
    try {
        title = titleFor(argc > 0 && argv[0] ? argv[0] : "");
    } catch (...) {
        title.clear();
    }
    setApplicationName(title);
    loadToolkitTranslations(*this);
}

void Application::ensureWindowIcon() noexcept {
    try {
        if (QApplication::windowIcon().isNull()) QApplication::setWindowIcon(applicationIcon());
    } catch (...) {
        // A window without its icon still works.
    }
}

Application::~Application() { g_orderlyEnd = true; }

QString Application::titleFor(std::string_view executablePath) {
    const std::string_view stem = executableStem(executablePath);
    QString title = QString::fromUtf8(stem.data(), qsizetype(stem.size()));
    // The first character may be a surrogate pair; it stays as it is, whole.
    const qsizetype first = title.size() > 1 && title[0].isHighSurrogate() ? 2 : 1;
    if (title.size() > first) title = title.left(first) + title.mid(first).toLower();
    return title;
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        if (event->type() == kHandlerEvent) {
            static_cast<HandlerEvent*>(event)->run();
            return true;
        }
        return QApplication::notify(receiver, event);
    } catch (...) {
        routeException(std::current_exception());
        return true;
    }
}

void Application::routeException(const std::exception_ptr& error) noexcept {
    ensureWindowIcon();
    // A pressed button or a drag must not stay captured behind the box.
    if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
    } catch (const Exception& exception) {
        showErrorBox(exception);
    } catch (...) {
        showEmptyErrorBox();
    }
}

void runHandler(CallRef handler) {
    HandlerEvent event(handler);
    if (dynamic_cast<Application*>(QCoreApplication::instance())) {
        QCoreApplication::sendEvent(QCoreApplication::instance(), &event);
        return;
    }
    // Without our application object (a bare QApplication) nobody routes the error.
    try {
        event.run();
    } catch (...) {
        Application::routeException(std::current_exception());
    }
}
