// Key offers as a stranger may send them, in every state of the
// conversation. A well-formed offer's value is checked against the range the
// plug-in accepts (2..p-2) and, when accepted, against the key it must derive.
//
// Input: byte 0 picks the state (bits 0-1), whether the digits are written
// from bytes as hex (bit 2; bit 3 lower-case) or taken as raw units (bit 2
// clear; bit 3 two bytes per unit); byte 1 is the character after "DH1"; the
// rest are the digits or their bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "harness.h"
#include "reference_crypto.h"

using namespace cvfuzz;
using namespace cvhost;

namespace {

// The key y gives with this side's exponent, or nothing when y is outside 2..p-2.
std::optional<SecretBytes> expectedKey(const uint8_t* y, const std::vector<uint8_t>& x) {
    const cvtest::Bn value = cvtest::bnFromBytes(y, 128);
    if (!cvtest::acceptable(value.get())) return std::nullopt;
    const std::vector<uint8_t> key = cvtest::agreedKey(value.get(), x);
    return SecretBytes(key.begin(), key.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Harness& harness = Harness::get();
    const uint8_t control = data[0];
    const State state = State(control % uint8_t(State::count));
    const InState in(harness, state);
    const bool hex = (control & 4) != 0;
    std::u16string text = u"DH1";
    text.push_back(char16_t(data[1] == 0 ? '-' : data[1]));
    if (hex) {
        std::u16string digits = hexOf(std::vector<uint8_t>(data + 2, data + size));
        if ((control & 8) != 0) {
            for (char16_t& c : digits) c = c >= u'A' ? char16_t(c + 32) : c;
        }
        text += digits;
    } else {
        text += unitsOf(data + 2, size - 2, (control & 8) != 0);
    }
    Host& host = harness.host();
    host.clearCalls();

    if (harness.receive(text.c_str(), nullptr, CV_MSG_INCOMING | CV_MSG_CHAT) != 1) fail("an offer was not taken");
    harness.checkNothingLeaked();
    if (host.callsTo(host.serviceName(u"PFMessageSend")).size() > 3) fail("more sends than an answer and two held messages");

    if (!hex || size - 2 != 128) return 0;
    // A well-formed offer: the key must be the one its value gives, or none.
    const std::optional<SecretBytes> key = expectedKey(data + 2, harness.privateExponent());
    const auto expansions = host.callsTo(u"Crypto/ExpandAESKey");
    if (key) {
        if (expansions.size() != 2) fail("an acceptable value did not give two key expansions");
        for (const RecordedCall* call : expansions) {
            if (call->aesKey != *key) fail("the key derived from an offer is not y^x mod p");
        }
    } else if (state == State::keyEstablished) {
        // A value outside the range leaves the earlier key in place.
        for (const RecordedCall* call : expansions) {
            if (call->aesKey != harness.agreedKey()) fail("a refused value changed the key");
        }
    } else {
        if (!expansions.empty()) fail("a value outside 2..p-2 gave a key");
        if (!harness.loggedNow(u"DH importing key failed, could not set key for AES")) fail("a refused value was not logged");
    }
    return 0;
}
