#pragma once

#include <QRect>

// Where the window opens: at its stored outer rectangle where that lies inside the screen's
// available area, else moved inside it, on each axis as little as needed, and shrunk to the
// area only where it is larger than the area. A large scale factor or a small screen must
// never open it with its controls off the screen.
QRect placeOnScreen(const QRect& stored, const QRect& available);
