#pragma once

#include <cstdio>
#include <cstdlib>

// A failed property must stop the run so that libFuzzer keeps the input as a crash and the
// replay driver exits non-zero; an exception could be swallowed, abort() cannot.
inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}
