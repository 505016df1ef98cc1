#include "error_box.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <cstdio>
#include <utility>

#include "codepage.h"
#include "error_text.h"
#include "exceptions.h"

namespace {

std::function<void(ErrorBoxStep)>& fault() {
    static std::function<void(ErrorBoxStep)> instance;
    return instance;
}

void enter(ErrorBoxStep step) {
    if (fault()) fault()(step);
}

QString boxText(const Exception* error) {
    enter(ErrorBoxStep::text);
    if (!error) return {};
    return QString::fromStdU16String(cp1251ToUtf16(withFullStop(error->message())));
}

QString caption() {
    enter(ErrorBoxStep::caption);
    return QCoreApplication::applicationName();
}

// Ctrl+C copies the whole box as text, as users of message boxes elsewhere are used to, so a
// message can be pasted into a report without retyping it.
class ErrorBox : public QMessageBox {
  public:
    using QMessageBox::QMessageBox;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (!event->matches(QKeySequence::Copy)) return QMessageBox::keyPressEvent(event);
        const QString rule = QStringLiteral("---------------------------\n");
        QGuiApplication::clipboard()->setText(rule + windowTitle() + QLatin1Char('\n') + rule +
                                              text() + QLatin1Char('\n') + rule +
                                              QStringLiteral("OK\n") + rule);
    }
};

// Every step that can fail has its own way out, so the user always learns that something
// went wrong, and the program goes on (or ends) as it would after an ordinary box.
void showBox(const Exception* error) noexcept {
    QString text;
    QString title;
    try {
        text = boxText(error);
    } catch (...) {
        text.clear();
    }
    try {
        title = caption();
    } catch (...) {
        title.clear();
    }
    try {
        enter(ErrorBoxStep::show);
        const QPointer<QWidget> previous = QApplication::activeWindow();
        ErrorBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, previous);
        box.setObjectName(QStringLiteral("ErrorBox"));
        // A message is never markup, whatever characters it holds.
        box.setTextFormat(Qt::PlainText);
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
        // Back to the window and the control the user was in, also where no window manager
        // hands the activation back by itself.
        if (previous && previous->isVisible()) previous->activateWindow();
    } catch (...) {
        try {
            const QByteArray line = (title + QStringLiteral(": ") + text).toUtf8();
            std::fprintf(stderr, "%s\n", line.constData());
        } catch (...) {
            std::fputs("error\n", stderr);
        }
    }
}

}  // namespace

void showErrorBox(const Exception& error) noexcept { showBox(&error); }

void showEmptyErrorBox() noexcept { showBox(nullptr); }

void setErrorBoxFault(std::function<void(ErrorBoxStep)> fault) { ::fault() = std::move(fault); }
