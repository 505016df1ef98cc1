#pragma once

#include <QAbstractSpinBox>
#include <QString>
#include <cstdint>

class QLineEdit;
class QToolButton;

// A single-line box holding a whole number, with an up and a down arrow at its right end.
// The text is not kept a number while it is edited; reading Value decides. Built on the
// toolkit's spin box so that screen readers know it as a spin button with a value.
class TCSpinEdit : public QAbstractSpinBox {
    Q_OBJECT
    // What accessibility reads and sets: the number the text stands for (read without the
    // side effect of Value), the range (the whole 32 bits when there are no limits) and the step.
    Q_PROPERTY(int value READ currentValue WRITE SetValue)
    Q_PROPERTY(int minimum READ lowest)
    Q_PROPERTY(int maximum READ highest)
    Q_PROPERTY(int stepSize READ Increment)

  public:
    explicit TCSpinEdit(QWidget* parent = nullptr);

    // The text read as an integer text. A text that is not one reads as MinValue, and the box
    // is set to that number: reading has that side effect.
    std::int32_t Value();
    // Limited by CheckValue, written in decimal.
    void SetValue(std::int32_t value);

    std::int32_t Increment() const { return m_increment; }
    void SetIncrement(std::int32_t increment) { m_increment = increment; }
    std::int32_t MinValue() const { return m_minValue; }
    void SetMinValue(std::int32_t value) { m_minValue = value; }
    std::int32_t MaxValue() const { return m_maxValue; }
    void SetMaxValue(std::int32_t value) { m_maxValue = value; }
    // Equal limits mean no limits.
    std::int32_t CheckValue(std::int32_t value) const;

    void UpClick();
    void DownClick();

    void SetHint(const QString& hint);
    void SetShowHint(bool show) { m_showHint = show; }
    bool ShowHint() const { return m_showHint; }

    // Names the box and its two arrows ("Increase <name>", "Decrease <name>") for screen
    // readers.
    void setAccessibleNames(const QString& boxName);

    void setText(const QString& text);
    QString selectedText() const;
    // The text part, where typing, selecting and pasting happen.
    QLineEdit* editor() const { return lineEdit(); }
    QToolButton* upButton() const { return m_up; }
    QToolButton* downButton() const { return m_down; }

    void stepBy(int steps) override;

  protected:
    StepEnabled stepEnabled() const override;
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
#if QT_CONFIG(wheelevent)
    void wheelEvent(QWheelEvent* event) override;
#endif

  private:
    int currentValue() const;
    int lowest() const;
    int highest() const;
    void placeParts();
    void announceValue();

    QToolButton* m_up;
    QToolButton* m_down;
    std::int32_t m_increment = 1;
    std::int32_t m_minValue = 0;
    std::int32_t m_maxValue = 0;
    QString m_hint;
    bool m_showHint = false;
};
