#pragma once

#include <string>
#include <string_view>

// Text of a Windows Sockets error number; empty for a number we have no text for.
std::string_view socketErrorText(int errorCode);

// "Socket Error # <n>\r\n<text>".
std::string socketErrorMessage(int errorCode);

// The error box appends "." when the last byte of a non-empty message is above '.'.
std::string withFullStop(std::string message);

// The application title: the executable's file name without its folder and without
// everything from its first full stop on, all but the first character in lower case.
std::string applicationTitle(std::string_view executablePath);
