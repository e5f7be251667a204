// Arbitrary text and subject from the peer through the incoming-message hook,
// with the conversation in each of its states.
//
// Input: byte 0 picks the state (bits 0-1), whether units are one byte or two
// (bit 2), whether a subject is present (bit 3) and which flag bits the
// message carries (bits 4-5); byte 1 places the split between subject and
// text; the rest is the subject followed by the text.
#include <cstddef>
#include <cstdint>

#include "harness.h"

using namespace cvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Harness& harness = Harness::get();
    const uint8_t control = data[0];
    const InState in(harness, State(control % uint8_t(State::count)));
    static constexpr uint32_t kFlags[] = {CV_MSG_INCOMING | CV_MSG_CHAT, CV_MSG_INCOMING | CV_MSG_CHAT | CV_MSG_NOTICE,
                                          CV_MSG_INCOMING, CV_MSG_CHAT};
    const uint32_t flags = kFlags[(control >> 4) & 3];
    const std::u16string units = unitsOf(data + 2, size - 2, (control & 4) != 0);
    const size_t split = (control & 8) != 0 ? units.size() * data[1] / 256 : 0;
    const std::u16string subject = units.substr(0, split);
    const std::u16string text = units.substr(split);

    const intptr_t result = harness.receive(text.c_str(), (control & 8) != 0 ? subject.c_str() : nullptr, flags);
    if (result != 0 && result != 1) fail("the incoming hook returned neither 0 nor 1");
    harness.checkNothingLeaked();
    return 0;
}
