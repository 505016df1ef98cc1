#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The two lines logged per received datagram, as Windows-1251 bytes.
inline constexpr std::string_view kSenderLinePrefix =
    "\xEF\xF0\xE8\xF8\xB8\xEB\x20\xEF\xE0\xEA\xE5\xF2\x20\xEE\xF2\x20";  // "пришёл пакет от "
inline constexpr std::string_view kSenderLineLength =
    "\x20\xE4\xEB\xE8\xED\xEE\xE9\x20\xE2\x20";                               // " длиной в "
inline constexpr std::string_view kSenderLineBytes = "\x20\xE1\xE0\xE9\xF2";  // " байт"
// " сообщение в текстовой форме выглядит как " and the opening quote.
inline constexpr std::string_view kTextLinePrefix =
    "\x20\xF1\xEE\xEE\xE1\xF9\xE5\xED\xE8\xE5\x20\xE2\x20\xF2\xE5\xEA\xF1\xF2\xEE\xE2\xEE\xE9"
    "\x20\xF4\xEE\xF0\xEC\xE5\x20\xE2\xFB\xE3\xEB\xFF\xE4\xE8\xF2\x20\xEA\xE0\xEA\x20\x22";

// Appending forms let the receive path reuse one buffer for every datagram.
void appendSenderLine(std::string& out, std::string_view senderAddress, std::uint16_t senderPort,
                      std::uint64_t length);
void appendTextLine(std::string& out, std::span<const std::uint8_t> payload);

std::string senderLine(std::string_view senderAddress, std::uint16_t senderPort,
                       std::uint64_t length);
std::string textLine(std::span<const std::uint8_t> payload);

// The payload up to its first zero byte, unconverted.
std::string_view payloadText(std::span<const std::uint8_t> payload);
