#pragma once

#include <string>

class Exception;

// The modal box for one exception: its message (Windows-1251) after the full-stop rule,
// the application title as caption, the stop icon and a single OK button. Returns when the
// user has pressed OK.
void showErrorBox(const Exception& error);
