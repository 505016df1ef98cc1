#pragma once

#include <QLineEdit>

// A single-line text box: editable, no length limit, AutoSelect.
class TEdit : public QLineEdit {
    Q_OBJECT

  public:
    explicit TEdit(QWidget* parent = nullptr);

  protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
};

// The boxes' text runs as far from their edges in every style as in the one the layout was
// fitted to, whose frame is this wide: a style with a wider frame or more padding (Adwaita)
// gets narrower margins, so that "255.255.255.255" still shows whole in the host box.
inline constexpr int kFittedFrameWidth = 1;

// Sets a framed box's text margins so. A style may set margins of its own when it polishes a
// box (Adwaita does), so a text box sets them again once it has been polished.
void fitTextMargins(QLineEdit& box);
