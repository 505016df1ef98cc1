#include "error_box.h"

#include <QApplication>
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

}  // namespace

void showErrorBox(const Exception& error) {
    const std::u16string text = cp1251ToUtf16(withFullStop(error.message()));
    const QPointer<QWidget> previous = QApplication::activeWindow();
    QMessageBox box(QMessageBox::Critical, caption(), QString::fromStdU16String(text),
                    QMessageBox::Ok, previous);
    box.setObjectName(QStringLiteral("ErrorBox"));
    // A message is never markup, whatever characters it holds.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    // Back to the window and the control the user was in, also where no window manager
    // hands the activation back by itself.
    if (previous && previous->isVisible()) previous->activateWindow();
}
