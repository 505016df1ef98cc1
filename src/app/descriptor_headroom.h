#pragma once

// A start with almost no file descriptors left does not fail cleanly: the toolkit's event
// loop, its X connection and its fonts give up half-way, leaving a black box that cannot be
// closed, or they abort. So the program makes sure of enough room before it starts, raising
// its own soft limit where the hard limit allows.
//
// Returns false, after a line on standard error, when there is not enough room.
bool ensureDescriptorHeadroom(const char* programPath) noexcept;
