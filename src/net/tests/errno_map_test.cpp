/*
 * Checks how errno values and getaddrinfo results become Windows Sockets error numbers. The table
 * test also wants a message text for each number it maps to, so a new row needs both.
 */
#include "errno_map.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "error_text.h"

namespace {

TEST(ErrnoMappingTest, PosixErrorsGetWindowsSocketsNumbers) {
    struct Case {
        int posix;
        int winsock;
    } cases[] = {
        {EINTR, 10004},         {EBADF, 10009},        {EACCES, 10013},       {EINVAL, 10022},
        {EMFILE, 10024},        {EAGAIN, 10035},       {EMSGSIZE, 10040},     {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},     {ENETUNREACH, 10051},  {ECONNRESET, 10054},
        {ENOBUFS, 10055},       {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},
        {EAFNOSUPPORT, 10047},  {ENOTSOCK, 10038},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winsockErrorFromErrno(c.posix), c.winsock) << c.posix;
        EXPECT_FALSE(socketErrorText(c.winsock).empty()) << c.winsock;
    }
}

TEST(ErrnoMappingTest, LookupFailuresAreHostErrors) {
    EXPECT_EQ(winsockErrorFromLookup(EAI_NONAME, 0), 11001);
    EXPECT_EQ(winsockErrorFromLookup(EAI_AGAIN, 0), 11002);
    EXPECT_EQ(winsockErrorFromLookup(EAI_FAIL, 0), 11003);
    // EAI_SYSTEM says that the reason is in errno, so here the second argument decides:
    // ECONNREFUSED gives 10061, as in the table above.
    EXPECT_EQ(winsockErrorFromLookup(EAI_SYSTEM, ECONNREFUSED), 10061);
}

}  // namespace
