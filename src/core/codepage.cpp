#include "codepage.h"

#include <iconv.h>

#include <stdexcept>
#include <unordered_map>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

class Cp1251Tables {
  public:
    Cp1251Tables() {
        iconv_t cd = iconv_open("UTF-16LE", "WINDOWS-1251");
        if (cd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error("iconv has no WINDOWS-1251 converter");
        for (int b = 0; b < 256; ++b) {
            char in = static_cast<char>(b);
            unsigned char out[4] = {};
            char* inPtr = &in;
            char* outPtr = reinterpret_cast<char*>(out);
            std::size_t inLeft = 1, outLeft = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            const bool ok = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != std::size_t(-1) &&
                            sizeof out - outLeft == 2;
            decode[b] = ok ? static_cast<char16_t>(out[0] | (out[1] << 8)) : kReplacement;
            if (ok) encode.emplace(decode[b], static_cast<char>(b));
        }
        iconv_close(cd);
    }

    std::array<char16_t, 256> decode{};
    std::unordered_map<char16_t, char> encode;
};

const Cp1251Tables& tables() {
    static const Cp1251Tables instance;
    return instance;
}

}  // namespace

const std::array<char16_t, 256>& cp1251DecodeTable() { return tables().decode; }

std::u16string cp1251ToUtf16(std::string_view bytes) {
    const auto& table = tables().decode;
    std::u16string text(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text[i] = table[static_cast<unsigned char>(bytes[i])];
    return text;
}

std::string utf16ToCp1251(std::u16string_view text) {
    const auto& encode = tables().encode;
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // A surrogate pair is one character outside the code page: one '?'.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            ++i;
        const auto it = encode.find(c);
        bytes += it == encode.end() ? '?' : it->second;
    }
    return bytes;
}
