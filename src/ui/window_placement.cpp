#include "window_placement.h"

#include <algorithm>

namespace {

// One axis: the span [start, start + length) moved and shrunk into [lowest, lowest + room).
void fitSpan(int& start, int& length, int lowest, int room) {
    length = std::min(length, room);
    start = std::clamp(start, lowest, lowest + room - length);
}

}  // namespace

QRect placeOnScreen(const QRect& stored, const QRect& available) {
    if (!available.isValid()) return stored;
    int x = stored.x();
    int width = stored.width();
    int y = stored.y();
    int height = stored.height();
    fitSpan(x, width, available.x(), available.width());
    fitSpan(y, height, available.y(), available.height());
    return QRect(x, y, width, height);
}
