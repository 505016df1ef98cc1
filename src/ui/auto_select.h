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

// A zero character never gets into a box, whichever way it comes (typed, pasted, dropped, set
// by code): the box's text is sent as a zero-terminated string, and a zero inside would cut
// the datagram short.
void keepZeroCharactersOut(QLineEdit& edit);

// The text boxes' inner margins, one pixel narrower at the left and two at the right than
// the toolkit's own, so that "255.255.255.255" shows whole in the host box as designed.
inline constexpr int kBoxTextMarginLeft = -1;
inline constexpr int kBoxTextMarginRight = -2;
