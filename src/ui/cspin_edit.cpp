#include "cspin_edit.h"

#include <QApplication>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>
#include <QToolTip>

#include "auto_select.h"
#include "codepage.h"
#include "integer_text.h"

namespace {

constexpr int kButtonWidth = 15;

// Typing is limited to what a number is written with (digits, signs, hex marks and digits,
// spaces, decimal separators); anything else is refused with a beep. Pasted text is not
// checked: Value copes with any text.
bool canBeTyped(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F') || u == '+' ||
           u == '-' || u == '$' || u == 'x' || u == 'X' || u == ' ' || u == '.' || u == ',';
}

// The port boxes count in 32 bits and wrap like the integers they hold.
std::int32_t wrappingAdd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t wrappingSubtract(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

QToolButton* makeArrow(QWidget* parent, Qt::ArrowType arrow) {
    auto* button = new QToolButton(parent);
    button->setArrowType(arrow);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoRepeat(true);
    button->setCursor(Qt::ArrowCursor);
    return button;
}

}  // namespace

TCSpinEdit::TCSpinEdit(QWidget* parent)
    : QLineEdit(parent),
      m_up(makeArrow(this, Qt::UpArrow)),
      m_down(makeArrow(this, Qt::DownArrow)) {
    removeLengthLimit(*this);
    keepZeroCharactersOut(*this);
    setText(QStringLiteral("0"));
    // The text starts where the text boxes' does, so the column reads as one.
    setTextMargins(kBoxTextMarginLeft, 0, kButtonWidth, 0);
    m_up->setObjectName(QStringLiteral("up"));
    m_down->setObjectName(QStringLiteral("down"));
    connect(m_up, &QToolButton::pressed, this, [this] { setFocus(Qt::OtherFocusReason); });
    connect(m_down, &QToolButton::pressed, this, [this] { setFocus(Qt::OtherFocusReason); });
    connect(m_up, &QToolButton::clicked, this, [this] { UpClick(); });
    connect(m_down, &QToolButton::clicked, this, [this] { DownClick(); });
    placeButtons();
}

std::int32_t TCSpinEdit::Value() {
    if (const auto value = parseIntegerText(utf16ToCp1251(text().toStdU16String()))) return *value;
    setText(QString::number(m_minValue));
    return m_minValue;
}

void TCSpinEdit::SetValue(std::int32_t value) { setText(QString::number(CheckValue(value))); }

std::int32_t TCSpinEdit::CheckValue(std::int32_t value) const {
    if (m_minValue == m_maxValue) return value;
    if (value < m_minValue) return m_minValue;
    if (value > m_maxValue) return m_maxValue;
    return value;
}

void TCSpinEdit::UpClick() {
    if (isEnabled()) SetValue(wrappingAdd(Value(), m_increment));
}

void TCSpinEdit::DownClick() {
    if (isEnabled()) SetValue(wrappingSubtract(Value(), m_increment));
}

void TCSpinEdit::SetHint(const QString& hint) {
    m_hint = hint;
    setToolTip(hint);
}

void TCSpinEdit::setAccessibleNames(const QString& boxName) {
    setAccessibleName(boxName);
    m_up->setAccessibleName(QStringLiteral("Increase ") + boxName);
    m_down->setAccessibleName(QStringLiteral("Decrease ") + boxName);
}

bool TCSpinEdit::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        // Also for the arrows, whose hint requests come up here. A disabled box shows none.
        if (isEnabled() && m_showHint && !m_hint.isEmpty())
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), m_hint, this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLineEdit::event(event);
}

void TCSpinEdit::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Up:
            UpClick();
            return;
        case Qt::Key_Down:
            DownClick();
            return;
        default:
            break;
    }
    const QString typed = event->text();
    const bool printable = typed.size() == 1 && typed.front().isPrint();
    const bool command =
        event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (printable && !command && !canBeTyped(typed.front())) {
        QApplication::beep();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TCSpinEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    autoSelectOnFocusIn(*this, *event);
}

void TCSpinEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (!isLeavingFocus(*event)) return;
    const std::int32_t value = Value();
    if (CheckValue(value) != value) SetValue(value);
}

void TCSpinEdit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    placeButtons();
}

void TCSpinEdit::placeButtons() {
    QStyleOptionFrame option;
    initStyleOption(&option);
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
    const QRect inner = rect().adjusted(frame, frame, -frame, -frame);
    const int upHeight = inner.height() / 2;
    const int x = inner.right() - kButtonWidth + 1;
    m_up->setGeometry(x, inner.top(), kButtonWidth, upHeight);
    m_down->setGeometry(x, inner.top() + upHeight, kButtonWidth, inner.height() - upHeight);
}
