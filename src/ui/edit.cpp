/*
 * A text box that takes on the shared box rules when built; its event handlers let QLineEdit act
 * first, then select the text or fit the margins again, since a polish or style change can alter
 * them.
 */
#include "edit.h"

#include <QEvent>
#include <QFocusEvent>
#include <QStyle>
#include <QStyleOptionFrame>

#include "auto_select.h"

TEdit::TEdit(QWidget* parent) : QLineEdit(parent) {
    removeLengthLimit(*this);
    keepZeroCharactersOut(*this);
    fitTextMargins(*this);
}

void TEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    autoSelectOnFocusIn(*this, *event);
}

bool TEdit::event(QEvent* event) {
    const bool handled = QLineEdit::event(event);
    // After the style's polish, when the box is first shown.
    if (event->type() == QEvent::Polish) fitTextMargins(*this);
    return handled;
}

void TEdit::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::StyleChange) fitTextMargins(*this);
}

void fitTextMargins(QLineEdit& box) {
    QStyleOptionFrame option;
    option.initFrom(&box);
    option.rect = box.rect();
    option.lineWidth =
        box.hasFrame() ? box.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &box) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    const QRect contents = box.style()->subElementRect(QStyle::SE_LineEditContents, &option, &box);
    const int left = contents.left() - option.rect.left();
    const int right = option.rect.right() - contents.right();
    // Subtracting the style's own insets leaves the same net inset in every style: with 3 pixels
    // on each side the margins are 1 - 1 - 3 = -3 and 1 - 2 - 3 = -4, which nets 0 and -1.
    box.setTextMargins(kFittedFrameWidth + kBoxTextMarginLeft - left, 0,
                       kFittedFrameWidth + kBoxTextMarginRight - right, 0);
}
