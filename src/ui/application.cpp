#include "application.h"

#include <QEvent>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QWidget>

#include "error_box.h"
#include "error_text.h"
#include "exceptions.h"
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

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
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
