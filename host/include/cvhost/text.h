// Text helpers of the test host: UTF-8 <-> UTF-16 and copies of the plug-in's
// zero-terminated UTF-16 strings.
#ifndef CVHOST_TEXT_H
#define CVHOST_TEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvhost {

// A text field as the host keeps it: std::nullopt when the record's pointer
// was null, otherwise the characters (possibly an empty string).
using OptionalText = std::optional<std::u16string>;

// UTF-8 to UTF-16. A malformed or overlong sequence becomes U+FFFD; never
// throws on bad input.
// Appends the UTF-8 form of one code point, as given.
void appendUtf8(std::string& out, char32_t codePoint);

std::u16string toUtf16(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view utf16);

// UTF-8 of an optional text; an absent text gives "".
std::string textToUtf8(const OptionalText& text);

// Copies a zero-terminated string the plug-in handed over. A null pointer
// gives std::nullopt, never an empty string.
OptionalText copyText(const char16_t* text);

// Pointer to the characters of an optional text, or null when it is absent.
// Valid as long as the optional is alive and unchanged.
const char16_t* textPointer(const OptionalText& text);

// A network id the way service names and contact keys carry it: the 32-bit
// value read as signed and written in decimal ("%d").
std::u16string formatNetId(uint32_t netId);

// "<netClass>/<netId>/<name>": the contact key when name is a contact id, the
// name of a protocol service when it is a service name.
std::u16string joinNetPath(std::u16string_view netClass, uint32_t netId, std::u16string_view name);

}  // namespace cvhost

#endif
