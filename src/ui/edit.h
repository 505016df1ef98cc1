#pragma once

#include <QLineEdit>

// A single-line text box: editable, no length limit, AutoSelect.
class TEdit : public QLineEdit {
    Q_OBJECT

  public:
    explicit TEdit(QWidget* parent = nullptr);

  protected:
    void focusInEvent(QFocusEvent* event) override;
};
