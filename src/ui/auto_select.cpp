#include "auto_select.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <limits>

void autoSelectOnFocusIn(QLineEdit& edit, const QFocusEvent& event) {
    switch (event.reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason:
        case Qt::OtherFocusReason:
            edit.selectAll();
            break;
        default:
            break;
    }
}

bool isLeavingFocus(const QFocusEvent& event) {
    return event.reason() != Qt::PopupFocusReason && event.reason() != Qt::ActiveWindowFocusReason;
}

void removeLengthLimit(QLineEdit& edit) { edit.setMaxLength(std::numeric_limits<int>::max()); }
