/*
 * Shared behaviour of the single-line boxes: a box calls these functions while it is built, to
 * lift its length limit and attach the filter, and from its focus handlers, to select its text or
 * tell whether the user left.
 */
#include "auto_select.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <QValidator>
#include <limits>

namespace {

// Accepts every text once its zero characters are taken out, keeping the cursor after the
// same character.
class ZeroCharacterFilter : public QValidator {
  public:
    using QValidator::QValidator;

    State validate(QString& input, int& pos) const override {
        if (!input.contains(QChar(u'\0'))) return Acceptable;
        // Counted before the removal, while pos still indexes the old text: with a zero at index 1
        // and pos 2, pos becomes 1.
        pos -= int(QStringView(input).first(qBound(0, pos, int(input.size()))).count(QChar(u'\0')));
        input.remove(QChar(u'\0'));
        return Acceptable;
    }
};

}  // namespace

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

// The box is the validator's parent and so deletes it.
void keepZeroCharactersOut(QLineEdit& edit) { edit.setValidator(new ZeroCharacterFilter(&edit)); }
