// Base64 through CryptoAPI: CryptBinaryToStringW with CRYPT_STRING_BASE64 |
// CRYPT_STRING_NOCRLF, CryptStringToBinaryW with CRYPT_STRING_BASE64, each
// called once for the size and once for the data.
//
// CryptStringToBinaryW is more lenient than RFC 4648 (white space, missing
// or surplus padding, set unused bits and text after the padding are
// accepted); what it accepts is what this build accepts. Canonical text, the
// only form an encoder produces, decodes the same everywhere.
#include "platform/base64.h"

#include <windows.h>
#include <wincrypt.h>

namespace cv {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

constexpr DWORD kEncodeFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
constexpr DWORD kDecodeFlags = CRYPT_STRING_BASE64;

} // namespace

bool binaryToBase64(const uint8_t* data, uint32_t length, char16_t* out, uint32_t* chars) noexcept {
    if (!chars || (length != 0 && !data)) return false;
    // The text of the largest blocks would not fit a 32-bit count; refused
    // before the API is asked.
    const uint64_t needed = (uint64_t(length) + 2) / 3 * 4 + 1;
    if (needed > UINT32_MAX) return false;
    // Zero bytes are the empty text; the API's answer for an empty block is
    // not documented, so it is not asked.
    if (length == 0) {
        if (!out) {
            *chars = 1;
            return true;
        }
        if (*chars < 1) return false;
        out[0] = 0;
        *chars = 0;
        return true;
    }
    // The API is never handed a buffer smaller than the text, and a count
    // other than the text's is refused: Wine's count wraps around for blocks
    // of gigabytes, and a wrapped count would size the caller's buffer.
    if (out && *chars < needed) return false;
    DWORD size = out ? DWORD(*chars) : 0;
    if (!CryptBinaryToStringW(data, length, kEncodeFlags, reinterpret_cast<LPWSTR>(out), &size)) return false;
    if (size != (out ? needed - 1 : needed)) return false;
    *chars = uint32_t(size);
    return true;
}

bool base64ToBinary(const char16_t* text, size_t length, uint8_t* out, uint32_t* bytes) noexcept {
    if (!bytes) return false;
    // A count of 0 would make the API read up to a terminator instead.
    if (length == 0) {
        *bytes = 0;
        return true;
    }
    if (!text || length > MAXDWORD) return false;
    DWORD size = out ? DWORD(*bytes) : 0;
    if (!CryptStringToBinaryW(reinterpret_cast<LPCWSTR>(text), DWORD(length), kDecodeFlags, out, &size, nullptr,
                              nullptr)) {
        return false;
    }
    *bytes = uint32_t(size);
    return true;
}

uint32_t base64DecodedSize(const char16_t* text, size_t length) noexcept {
    uint32_t size = 0;
    return base64ToBinary(text, length, nullptr, &size) ? size : 0;
}

} // namespace cv
