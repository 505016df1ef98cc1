#include "exceptions.h"

#include "error_text.h"

EIdSocketError::EIdSocketError(int errorCode)
    : Exception(socketErrorMessage(errorCode)), m_errorCode(errorCode) {}

// Message too long is never shown in the socket error format when sending.
EIdPackageSizeTooBig::EIdPackageSizeTooBig() : EIdSocketError(10040, "Package Size Too Big.") {}
