#include "error_box.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>

#include "application.h"
#include "codepage.h"
#include "error_text.h"
#include "exceptions.h"

namespace {

QString caption() {
    if (auto* app = dynamic_cast<Application*>(QCoreApplication::instance()))
        return QString::fromLocal8Bit(app->title());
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

}  // namespace

void showErrorBox(const Exception& error) {
    const std::u16string text = cp1251ToUtf16(withFullStop(error.message()));
    const QPointer<QWidget> previous = QApplication::activeWindow();
    ErrorBox box(QMessageBox::Critical, caption(), QString::fromStdU16String(text), QMessageBox::Ok,
                 previous);
    box.setObjectName(QStringLiteral("ErrorBox"));
    // A message is never markup, whatever characters it holds.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    // Back to the window and the control the user was in, also where no window manager
    // hands the activation back by itself.
    if (previous && previous->isVisible()) previous->activateWindow();
}
