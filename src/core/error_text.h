#pragma once

#include <string>
#include <string_view>

// Text of a Windows Sockets error number; empty for a number we have no text for.
std::string_view socketErrorText(int errorCode);

// "Socket Error # <n>\r\n<text>".
std::string socketErrorMessage(int errorCode);

// The error box appends "." when the last byte of a non-empty message is above '.'.
std::string withFullStop(std::string message);

// The part of the executable's path that the application title is made of: the file name
// without its folder and without everything from its first full stop on. Neither '/' nor '.'
// occurs inside a multi-byte UTF-8 character, so cutting the bytes is safe for any name.
std::string_view executableStem(std::string_view executablePath);
