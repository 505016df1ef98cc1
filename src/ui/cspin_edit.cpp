#include "cspin_edit.h"

#include <QAccessible>
#include <QApplication>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolButton>
#include <QToolTip>
#include <QWheelEvent>
#include <limits>

#include "auto_select.h"
#include "codepage.h"
#include "edit.h"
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

std::int32_t wrappingMultiply(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

QToolButton* makeArrow(QWidget* parent, Qt::ArrowType arrow) {
    auto* button = new QToolButton(parent);
    button->setArrowType(arrow);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoRepeat(true);
    button->setCursor(Qt::ArrowCursor);
    return button;
}

// The frame a line edit of this style draws, so that the box looks like the text boxes beside
// it whatever the style draws for a spin box of its own.
QStyleOptionFrame panelOption(const QWidget& box) {
    QStyleOptionFrame option;
    option.initFrom(&box);
    option.rect = box.contentsRect();
    option.lineWidth = box.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &box);
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    option.features = QStyleOptionFrame::None;
    return option;
}

}  // namespace

TCSpinEdit::TCSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
    setLineEdit(new QLineEdit(this));
    QLineEdit* edit = lineEdit();
    // The box's own rules replace the toolkit's: no validation while typing, no value
    // interpreted behind the text, no buttons of the style's own.
    setKeyboardTracking(false);
    setButtonSymbols(QAbstractSpinBox::NoButtons);
    edit->setFrame(false);
    // The box draws the text box's panel, frame and inner shadow; the text part lies over
    // them and must let them show.
    QPalette see = edit->palette();
    see.setBrush(QPalette::Base, Qt::transparent);
    edit->setPalette(see);
    edit->setAcceptDrops(true);
    removeLengthLimit(*edit);
    keepZeroCharactersOut(*edit);
    edit->setText(QStringLiteral("0"));
    connect(edit, &QLineEdit::textChanged, this, [this] { announceValue(); });

    m_up = makeArrow(this, Qt::UpArrow);
    m_down = makeArrow(this, Qt::DownArrow);
    m_up->setObjectName(QStringLiteral("up"));
    m_down->setObjectName(QStringLiteral("down"));
    connect(m_up, &QToolButton::pressed, this, [this] { setFocus(Qt::OtherFocusReason); });
    connect(m_down, &QToolButton::pressed, this, [this] { setFocus(Qt::OtherFocusReason); });
    connect(m_up, &QToolButton::clicked, this, [this] { UpClick(); });
    connect(m_down, &QToolButton::clicked, this, [this] { DownClick(); });
    placeParts();
}

std::int32_t TCSpinEdit::Value() {
    if (const auto value = parseIntegerText(utf16ToCp1251(text().toStdU16String()))) return *value;
    setText(QString::number(m_minValue));
    return m_minValue;
}

int TCSpinEdit::currentValue() const {
    return parseIntegerText(utf16ToCp1251(text().toStdU16String())).value_or(m_minValue);
}

int TCSpinEdit::lowest() const {
    return m_minValue == m_maxValue ? std::numeric_limits<std::int32_t>::min() : m_minValue;
}

int TCSpinEdit::highest() const {
    return m_minValue == m_maxValue ? std::numeric_limits<std::int32_t>::max() : m_maxValue;
}

void TCSpinEdit::SetValue(std::int32_t value) { setText(QString::number(CheckValue(value))); }

std::int32_t TCSpinEdit::CheckValue(std::int32_t value) const {
    if (m_minValue == m_maxValue) return value;
    if (value < m_minValue) return m_minValue;
    if (value > m_maxValue) return m_maxValue;
    return value;
}

void TCSpinEdit::UpClick() { stepBy(1); }

void TCSpinEdit::DownClick() { stepBy(-1); }

// Every way of stepping (keys, arrows, the context menu, a screen reader) comes here.
void TCSpinEdit::stepBy(int steps) {
    if (isEnabled()) SetValue(wrappingAdd(Value(), wrappingMultiply(m_increment, steps)));
}

QAbstractSpinBox::StepEnabled TCSpinEdit::stepEnabled() const {
    if (!isEnabled()) return StepNone;
    return StepUpEnabled | StepDownEnabled;
}

void TCSpinEdit::setText(const QString& text) { lineEdit()->setText(text); }

QString TCSpinEdit::selectedText() const { return lineEdit()->selectedText(); }

void TCSpinEdit::SetHint(const QString& hint) {
    m_hint = hint;
    setToolTip(hint);
}

void TCSpinEdit::setAccessibleNames(const QString& boxName) {
    setAccessibleName(boxName);
    // The text part never holds the focus (the box does for it), but a screen reader that
    // walks into the box still hears whose text it is.
    lineEdit()->setAccessibleName(boxName);
    m_up->setAccessibleName(QStringLiteral("Increase ") + boxName);
    m_down->setAccessibleName(QStringLiteral("Decrease ") + boxName);
}

void TCSpinEdit::announceValue() {
    if (!QAccessible::isActive()) return;
    QAccessibleValueChangeEvent change(this, currentValue());
    QAccessible::updateAccessibility(&change);
}

bool TCSpinEdit::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        // Also for the arrows and the text part, whose hint requests come up here. A
        // disabled box shows none.
        if (isEnabled() && m_showHint && !m_hint.isEmpty())
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), m_hint, this);
        else
            QToolTip::hideText();
        return true;
    }
    const bool handled = QAbstractSpinBox::event(event);
    // The toolkit lays the text part out for a spin box of the style's own after these.
    if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::ParentChange)
        placeParts();
    return handled;
}

void TCSpinEdit::changeEvent(QEvent* event) {
    QAbstractSpinBox::changeEvent(event);
    if (event->type() == QEvent::StyleChange) placeParts();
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
    // Straight to the text part, as a text box takes them: no page steps, and Enter and
    // Escape go on to the window unhandled.
    lineEdit()->event(event);
}

void TCSpinEdit::inputMethodEvent(QInputMethodEvent* event) { lineEdit()->event(event); }

void TCSpinEdit::focusInEvent(QFocusEvent* event) {
    QAbstractSpinBox::focusInEvent(event);
    autoSelectOnFocusIn(*lineEdit(), *event);
}

void TCSpinEdit::focusOutEvent(QFocusEvent* event) {
    QAbstractSpinBox::focusOutEvent(event);
    if (!isLeavingFocus(*event)) return;
    const std::int32_t value = Value();
    if (CheckValue(value) != value) SetValue(value);
}

void TCSpinEdit::resizeEvent(QResizeEvent* event) {
    QAbstractSpinBox::resizeEvent(event);
    placeParts();
}

void TCSpinEdit::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    QStyleOptionFrame option = panelOption(*this);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
}

#if QT_CONFIG(wheelevent)
// The wheel scrolls what the box sits in, as over the text boxes, and never changes the port
// under a pointer that merely passes.
void TCSpinEdit::wheelEvent(QWheelEvent* event) { event->ignore(); }
#endif

void TCSpinEdit::placeParts() {
    const QStyleOptionFrame option = panelOption(*this);
    const int frame = option.lineWidth;
    const QRect inner = rect().adjusted(frame, frame, -frame, -frame);
    lineEdit()->setGeometry(inner);
    // The text starts where the text boxes' does, so the column reads as one, in every style.
    lineEdit()->setTextMargins(kFittedFrameWidth + kBoxTextMarginLeft - frame, 0, kButtonWidth, 0);
    const int upHeight = inner.height() / 2;
    const int x = inner.right() - kButtonWidth + 1;
    m_up->setGeometry(x, inner.top(), kButtonWidth, upHeight);
    m_down->setGeometry(x, inner.top() + upHeight, kButtonWidth, inner.height() - upHeight);
    m_up->raise();
    m_down->raise();
}
