#pragma once

#include <exception>
#include <string>

// Every failure the user can see is one of these. The message is a byte string in
// Windows-1251, exactly as the error box shows it (before its full-stop rule).
class Exception : public std::exception {
  public:
    explicit Exception(std::string message) : m_message(std::move(message)) {}
    const std::string& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_message.c_str(); }

  private:
    std::string m_message;
};

// The silent kind: error routing drops it without a box.
class EAbort : public Exception {
  public:
    EAbort() : Exception("Operation aborted") {}
};

// "Socket Error # %d\r\n%s", carrying the Windows Sockets number as well.
class EIdSocketError : public Exception {
  public:
    explicit EIdSocketError(int errorCode);
    EIdSocketError(int errorCode, std::string message)
        : Exception(std::move(message)), m_errorCode(errorCode) {}
    int lastError() const noexcept { return m_errorCode; }

  private:
    int m_errorCode;
};

class EIdPackageSizeTooBig : public EIdSocketError {
  public:
    EIdPackageSizeTooBig();
};

class EIdNotAllBytesSent : public Exception {
  public:
    EIdNotAllBytesSent() : Exception("Not all bytes sent.") {}
};

class EIdCouldNotBindSocket : public Exception {
  public:
    EIdCouldNotBindSocket()
        : Exception("Could not bind socket. Address and port are already in use.") {}
};

class EIdCanNotCreateSocket : public Exception {
  public:
    EIdCanNotCreateSocket() : Exception("Cannot allocate socket.") {}
};

// "Thread creation error: %s" with the system's description of the failure.
class EThread : public Exception {
  public:
    explicit EThread(const std::string& description)
        : Exception("Thread creation error: " + description) {}
};
