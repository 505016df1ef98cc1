# One precompiled header of the Qt Widgets headers for every target of ours that uses Qt.
#
# Most of a window source's compile time is Qt's headers; parsed once per tree and reused, a
# full build of the five configurations takes a fraction of the time. Every Qt target of this
# tree gets the same flags (Qt's -fPIC, udpchat_options), which is what GCC needs to take a
# header precompiled for another target; -Winvalid-pch turns a mismatch into a warning, and the
# release tree treats that as an error, so a target that could not use it is noticed.
# The sources still include what they use: the header only saves the parsing. clang-tidy reads
# the compile commands without it (scripts/clang-tidy-cached), as GCC's .gch means nothing to it.
#
#   udpchat_use_qt_pch(<target>...)
include_guard(GLOBAL)

option(UDPCHAT_PCH "Precompile the Qt headers shared by the window targets" ON)

if(UDPCHAT_PCH)
  # A target of its own that only makes the header, so no target waits for another's sources.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/udpchat_qt_pch.cpp CONTENT "// the header only\n")
  add_library(udpchat_qt_pch STATIC ${CMAKE_BINARY_DIR}/udpchat_qt_pch.cpp)
  set_target_properties(udpchat_qt_pch PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  target_link_libraries(udpchat_qt_pch PRIVATE Qt6::Widgets udpchat_options)
  target_precompile_headers(udpchat_qt_pch PRIVATE
    <algorithm> <atomic> <chrono> <functional> <memory> <mutex> <optional> <string>
    <string_view> <thread> <vector>
    <QAbstractScrollArea> <QAbstractSpinBox> <QAccessible> <QAccessibleWidget> <QApplication>
    <QClipboard> <QElapsedTimer> <QEvent> <QFontMetrics> <QKeyEvent> <QLineEdit> <QMenu>
    <QMessageBox> <QMimeData> <QObject> <QPainter> <QPlainTextEdit> <QPointer> <QPushButton>
    <QScrollBar> <QString> <QStringList> <QStyle> <QTextLayout> <QTimer> <QToolButton>
    <QWidget>)
endif()

function(udpchat_use_qt_pch)
  if(NOT UDPCHAT_PCH)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_precompile_headers(${target} REUSE_FROM udpchat_qt_pch)
  endforeach()
endfunction()
