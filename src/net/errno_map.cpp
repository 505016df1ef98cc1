/*
 * Translates POSIX errno values and getaddrinfo results into Windows Sockets error numbers. Lookup
 * results have a switch of their own, which hands over to the errno translation when the resolver
 * reports a system error.
 */
#include "errno_map.h"

#include <netdb.h>

#include <array>
#include <cerrno>
#include <utility>

namespace {

// Searched from left to right by errno. Several errnos may share one number (EMFILE and ENFILE
// both give 10024), so the table cannot be read backwards.
constexpr std::array<std::pair<int, int>, 41> kErrnoToWinsock{{
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},          {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {ENOBUFS, 10055},         {ENOMEM, 10055},
    {EISCONN, 10056},      {ENOTCONN, 10057},        {ESHUTDOWN, 10058},
    {EPIPE, 10058},        {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061}, {ELOOP, 10062},           {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
}};
// The table lists only EWOULDBLOCK; where EAGAIN had another value, it would be returned
// untranslated.
static_assert(EAGAIN == EWOULDBLOCK);

}  // namespace

int winsockErrorFromErrno(int posixErrno) {
    // Not in the table, so without this test it would come back as the system's number.
    if (posixErrno == ENOTEMPTY) return 10066;
    for (const auto& [from, to] : kErrnoToWinsock) {
        if (from == posixErrno) return to;
    }
    // No Windows Sockets counterpart: show the system's own number, which has no text.
    return posixErrno;
}

// `posixErrno` counts only for EAI_SYSTEM, so the caller has to save errno right after the failed
// lookup.
int winsockErrorFromLookup(int eaiError, int posixErrno) {
    switch (eaiError) {
        case EAI_NONAME:
            return 11001;  // host not found
        case EAI_AGAIN:
            return 11002;  // try again
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return 11004;  // name valid, no IPv4 address
        case EAI_SYSTEM:
            return winsockErrorFromErrno(posixErrno);
        default:
            return 11003;  // non-recoverable
    }
}
