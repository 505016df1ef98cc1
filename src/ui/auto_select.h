#pragma once

class QFocusEvent;
class QLineEdit;

// AutoSelect of the single-line boxes: entering a box other than by a mouse click in it
// selects its whole text. Focus that merely comes back with the window or after a popup is
// not entering the box.
void autoSelectOnFocusIn(QLineEdit& edit, const QFocusEvent& event);

// Whether losing the focus this way means the user left the box (and not only that a popup
// opened or another application became active).
bool isLeavingFocus(const QFocusEvent& event);

// Single-line boxes have no length limit of their own.
void removeLengthLimit(QLineEdit& edit);
