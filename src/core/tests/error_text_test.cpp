/*
 * Pins the exact wording of messages the user can see, byte for byte, including line breaks and
 * trailing spaces. Tables cover the socket error text, the rule that adds a full stop and the
 * program name cut from a path; the last test reads the finished messages from the exception
 * classes.
 */
#include "error_text.h"

#include <gtest/gtest.h>

#include <string>

#include "exceptions.h"

namespace {

// A number without a known text, such as 11001, still gets the CR LF, so its message ends with the
// line break. The trailing space after 10035's text is part of what is expected.
TEST(SocketErrorMessageTest, NumberThenTextAfterCrLf) {
    struct Case {
        int number;
        const char* message;
    } cases[] = {
        {10048, "Socket Error # 10048\r\nAddress already in use."},
        {10035, "Socket Error # 10035\r\nOperation would block. "},
        {10066, "Socket Error # 10066\r\nDirectory not empty"},
        {10004, "Socket Error # 10004\r\nInterrupted system call."},
        {10065, "Socket Error # 10065\r\nNo route to host."},
        {11001, "Socket Error # 11001\r\n"},
        {10001, "Socket Error # 10001\r\n"},
        {0, "Socket Error # 0\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(socketErrorMessage(c.number), c.message) << c.number;
}

// The last byte alone decides: '/' (0x2F) is just above '.' (0x2E) and gets a full stop, '-'
// (0x2D) is just below and gets none. The bytes must compare as unsigned, since 0xE1 as a signed
// char is -31 and would count as below.
TEST(FullStopRuleTest, AppendsOnlyAfterBytesAboveFullStop) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Done.", "Done."},
        {"abc", "abc."},
        {"port 7", "port 7."},
        {"what?", "what?."},
        {"key:", "key:."},
        {"wow!", "wow!"},
        {"(x)", "(x)"},
        {"a,", "a,"},
        {"a-", "a-"},
        {"trailing ", "trailing "},
        {"Socket Error # 11001\r\n", "Socket Error # 11001\r\n"},
        {"\xE0\xE1", "\xE0\xE1."},  // a Cyrillic letter is a byte above '.'
        {"/", "/."},
    };
    for (const auto& c : cases) EXPECT_EQ(withFullStop(c.in), c.out) << c.in;
}

// The folder has to go before the cut at the full stop: cutting "/x.d/tool" at its first full stop
// would leave "/x" and lose the name.
TEST(ExecutableStemTest, FileNameWithoutFolderUpToFirstFullStop) {
    struct Case {
        const char* path;
        const char* stem;
    } cases[] = {
        {"/usr/bin/udpchat", "udpchat"},
        {"./build/src/app/udpchat", "udpchat"},
        {"udpchat", "udpchat"},
        {"/opt/UDPChat.bin", "UDPChat"},
        {"/x/my.tool.v2", "my"},
        {"/x/.hidden", ""},
        {"/x.d/tool", "tool"},  // a full stop in a folder
        {"/x/dir/", ""},        // no file name at all
        {"", ""},
        {"/x/\xD0\xA7\xD0\x90\xD0\xA2.bin", "\xD0\xA7\xD0\x90\xD0\xA2"},  // UTF-8 left whole
    };
    for (const auto& c : cases) EXPECT_EQ(executableStem(c.path), c.stem) << c.path;
}

// lastError() gives the bare number back, so a caller need not read it out of the message.
TEST(ExceptionTextTest, UserVisibleMessages) {
    EXPECT_EQ(EIdSocketError(10051).message(), "Socket Error # 10051\r\nNetwork is unreachable.");
    EXPECT_EQ(EIdSocketError(10051).lastError(), 10051);
    EXPECT_EQ(EIdPackageSizeTooBig().message(), "Package Size Too Big.");
    EXPECT_EQ(EIdNotAllBytesSent().message(), "Not all bytes sent.");
    EXPECT_EQ(EIdCouldNotBindSocket().message(),
              "Could not bind socket. Address and port are already in use.");
    EXPECT_EQ(EIdCanNotCreateSocket().message(), "Cannot allocate socket.");
    EXPECT_EQ(EThread("Resource temporarily unavailable").message(),
              "Thread creation error: Resource temporarily unavailable");
}

}  // namespace
