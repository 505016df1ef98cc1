#pragma once

#include <functional>

class Exception;

// The modal box for one exception: its message (Windows-1251) after the full-stop rule,
// the application title as caption, the stop icon and a single OK button. Returns when the
// user has pressed OK. Never throws: if the text or the caption cannot be made, the box
// comes up without it; if no box can be shown, the text goes to standard error.
void showErrorBox(const Exception& error) noexcept;
// The box for something thrown that is no Exception: no text at all.
void showEmptyErrorBox() noexcept;

// What goes into a box, step by step; each is a place where a broken installation (no
// memory, a missing resource, a toolkit that cannot open a window) makes the box fail.
enum class ErrorBoxStep { text, caption, show };
// Called at the start of every step. A test throws from it to stand for such a failure;
// the program leaves it empty.
void setErrorBoxFault(std::function<void(ErrorBoxStep)> fault);
