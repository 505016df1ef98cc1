#pragma once

#include <QElapsedTimer>
#include <QPoint>

#include "log_document.h"

class LogView;
class QContextMenuEvent;
class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QInputMethodEvent;
class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

// The log box's input: keys, the input method, mouse and wheel, drag and drop, the clipboard
// and the primary selection, the context menu. It edits and moves through the box's public
// editing members, so every edit it makes goes through the document.
class LogInput {
  public:
    explicit LogInput(LogView& view) : m_view(view) {}
    LogInput(const LogInput&) = delete;
    LogInput& operator=(const LogInput&) = delete;

    // Whether the box takes this key before the window's shortcuts do.
    bool shortcutOverride(QKeyEvent* event);
    void keyPress(QKeyEvent* event);
    void inputMethod(QInputMethodEvent* event);
    void mousePress(QMouseEvent* event);
    void mouseMove(QMouseEvent* event);
    void mouseRelease(QMouseEvent* event);
    void mouseDoubleClick(QMouseEvent* event);
    void wheel(QWheelEvent* event);
    void dragEnter(QDragEnterEvent* event);
    void dragMove(QDragMoveEvent* event);
    void dragLeave(QDragLeaveEvent* event);
    void drop(QDropEvent* event);
    void contextMenu(QContextMenuEvent* event);
    void focusOut() { m_dragging = false; }
    // A mouse drag is selecting: the primary selection waits for the release.
    bool dragging() const { return m_dragging; }

    void copy();
    void cut();
    void paste();
    void offerPrimarySelection();

  private:
    void startDrag();

    LogView& m_view;
    bool m_dragging = false;
    bool m_mayDragSelection = false;  // a press inside the selection: a drag moves it
    QPoint m_pressPoint;
    QElapsedTimer m_sinceDoubleClick;
    QPoint m_doubleClickPoint;
    // While a drag of the selection is under way: its source, which a trim may take away.
    LogDocument::LiveRange m_dragSource;
    // Wheel deltas too small for a row wait here for the next ones.
    int m_wheelPixels = 0;
    int m_wheelAngle = 0;
};
