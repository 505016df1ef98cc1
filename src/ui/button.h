#pragma once

#include <QPushButton>

// A push button that is neither the window's default nor its cancel button: Enter or Escape
// in another control never presses it. Enter on the focused button itself does.
class TButton : public QPushButton {
    Q_OBJECT

  public:
    explicit TButton(QWidget* parent = nullptr);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};
