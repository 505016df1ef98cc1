#pragma once

// Our peers and users know errors by their Windows Sockets numbers, so every POSIX error we
// report is shown under that number.
int winsockErrorFromErrno(int posixErrno);

// getaddrinfo's EAI_* results, as the host lookup errors 11001..11004.
int winsockErrorFromLookup(int eaiError, int posixErrno);
