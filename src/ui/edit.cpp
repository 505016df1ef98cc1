#include "edit.h"

#include <QFocusEvent>

#include "auto_select.h"

TEdit::TEdit(QWidget* parent) : QLineEdit(parent) {
    removeLengthLimit(*this);
    keepZeroCharactersOut(*this);
    setTextMargins(kBoxTextMarginLeft, 0, kBoxTextMarginRight, 0);
}

void TEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    autoSelectOnFocusIn(*this, *event);
}
