// Envelopes from the peer when a key is agreed: arbitrary text behind "B64-",
// arbitrary bytes as the cipher block, and arbitrary plain blocks sealed
// under the agreed key. For a sealed block the shown text must be its units
// up to the first zero unit, and a block that is not text, terminator and
// zero padding must be logged. An envelope is shown once, followed by at most
// one notice: the healing notice when a sealed block is not text, none when
// every field opened to text.
//
// Input: byte 0 picks the mode (bits 0-1: raw text, cipher bytes, sealed
// block), one or two bytes per unit for raw text (bit 2) and a subject
// envelope (bit 3); byte 1 places the split between subject and text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "harness.h"
#include "reference_crypto.h"

using namespace cvfuzz;
using namespace cvhost;

namespace {

enum class Mode { raw, cipher, sealed };

const std::u16string kUnreadable = u"Nie udało się odczytać wiadomości od rozmówcy";
const std::u16string kHealing = u"Nie udało się odczytać wiadomości od rozmówcy; klucze są uzgadniane ponownie";

std::u16string base64Of(const uint8_t* data, size_t size) { return toUtf16(cvtest::base64Of(data, size)); }

// The block zero-padded to a multiple of 16 and encrypted as the host does.
std::vector<uint8_t> seal(const SecretBytes& key, const uint8_t* data, size_t size) {
    std::vector<uint8_t> block(data, data + size);
    block.resize((size + 15) / 16 * 16);
    return cvtest::hostEncrypt(key, std::move(block));
}

struct Field {
    std::u16string wire;
    std::u16string expected;  // sealed mode: what must be shown
    bool wellFormed = true;   // sealed mode: text, terminator, zero padding
};

Field makeField(Mode mode, const uint8_t* data, size_t size, bool wide, const SecretBytes& key) {
    Field field;
    switch (mode) {
    case Mode::raw:
        field.wire = u"B64-" + unitsOf(data, size, wide);
        break;
    case Mode::cipher:
        field.wire = u"B64-" + base64Of(data, size);
        break;
    case Mode::sealed: {
        const std::vector<uint8_t> cipher = seal(key, data, size);
        field.wire = u"B64-" + base64Of(cipher.data(), cipher.size());
        std::vector<uint8_t> plain(data, data + size);
        plain.resize(cipher.size());
        size_t i = 0;
        for (; i + 1 < plain.size() && (plain[i] | plain[i + 1]) != 0; i += 2) {
            field.expected.push_back(char16_t(plain[i] | plain[i + 1] << 8));
        }
        field.wellFormed = i < plain.size();
        for (; field.wellFormed && i < plain.size(); ++i) field.wellFormed = plain[i] == 0;
        break;
    }
    }
    return field;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Harness& harness = Harness::get();
    const InState in(harness, State::keyEstablished);
    Host& host = harness.host();
    host.clearCalls();

    const uint8_t control = data[0];
    const Mode mode = Mode((control & 3) % 3);
    const bool wide = (control & 4) != 0;
    const bool withSubject = (control & 8) != 0;
    const size_t split = withSubject ? (size - 2) * data[1] / 256 : 0;
    const Field subject = makeField(mode, data + 2, split, wide, harness.agreedKey());
    const Field text = makeField(mode, data + 2 + split, size - 2 - split, wide, harness.agreedKey());

    if (harness.receive(text.wire.c_str(), withSubject ? subject.wire.c_str() : nullptr,
                        CV_MSG_INCOMING | CV_MSG_CHAT) != 1) {
        fail("an envelope was not taken");
    }
    harness.checkNothingLeaked();
    const auto shown = host.callsTo(u"HUB/PFShowMessage");
    if (shown.empty() || shown.size() > 2) fail("an envelope was not shown once with at most one notice");
    const std::optional<std::u16string> notice = shown.size() == 2 ? shown[1]->text("text") : std::nullopt;
    if (notice && notice != kUnreadable && notice != kHealing) fail("an envelope was followed by another notice");
    if (mode != Mode::sealed) return 0;

    bool notText = false, allOpened = true;
    for (const Field* field : {&text, withSubject ? &subject : nullptr}) {
        if (!field) continue;
        if (field->wire.size() <= 4) allOpened = false;
        else notText = notText || !field->wellFormed;
    }
    if (notText && notice != kHealing) fail("a sealed block that is not text was not announced");
    if (!notText && allOpened && notice) fail("an envelope that opened to text was followed by a notice");

    // A sealed field of at least one block is opened exactly as sealed.
    auto check = [&](const Field& field, const char* name, std::u16string_view notTextLine) {
        if (field.wire.size() <= 4) return;
        if (shown.front()->text(name) != field.expected) fail(std::string("a sealed ") + name + " was not shown as sealed");
        if (harness.loggedNow(notTextLine) == field.wellFormed) {
            fail(std::string("a sealed ") + name + (field.wellFormed ? " that is text was" : " that is not text was not") +
                 " logged as not text");
        }
    };
    check(text, "text", u"Msg text: decrypted data is not text, the two sides may hold different keys");
    if (withSubject) {
        check(subject, "subject", u"Msg subject: decrypted data is not text, the two sides may hold different keys");
    }
    return 0;
}
