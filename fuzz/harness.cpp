/*
 * Drives the plug-in through one host and one peer, so that fuzz targets can start from each
 * conversation state and are reset afterwards. The constructor loads the plug-in with a random
 * source that repeats a fixed exponent. It then enters keyEstablished once to capture the AES key
 * agreed with the peer's fixed offer, and resets. enter() moves a freshly loaded plug-in into a
 * state, and leave() unloads, reloads and clears the records and held texts. checkNothingLeaked()
 * inspects the sends recorded between those two calls.
 */
#include "harness.h"

#include "reference_crypto.h"

namespace cvfuzz {
namespace {

using namespace cvhost;

// g^exponent mod p as 128 bytes.
std::vector<uint8_t> publicValueOf(BN_ULONG exponent) {
    return cvtest::bytes128(cvtest::power(cvtest::base().get(), cvtest::word(exponent).get()).get());
}

bool isHexUpper(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }
bool isBase64(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'/' ||
           c == u'=';
}

bool isOffer(const std::u16string& text) {
    // 260 units is "DH1-" plus 256 hex digits for 128 bytes. Lower-case digits are refused here.
    if (text.size() != 260 || text.compare(0, 4, u"DH1-") != 0) return false;
    for (size_t i = 4; i < text.size(); ++i) {
        if (!isHexUpper(text[i])) return false;
    }
    return true;
}

bool isEnvelope(const std::u16string& text) {
    // There is no length check, so "B64-" followed by nothing also counts as an envelope.
    if (text.compare(0, 4, u"B64-") != 0) return false;
    for (size_t i = 4; i < text.size(); ++i) {
        if (!isBase64(text[i])) return false;
    }
    return true;
}

} // namespace

std::u16string unitsOf(const uint8_t* data, size_t size, bool wide) {
    std::u16string out;
    if (wide) {
        // Units are little-endian, so bytes 0x41 0x00 give u'A'. An odd trailing byte is dropped.
        for (size_t i = 0; i + 1 < size; i += 2) out.push_back(char16_t(data[i] | data[i + 1] << 8));
    } else {
        // Each byte becomes one unit in the range 0..255.
        out.assign(data, data + size);
    }
    // A record's strings end at their first zero unit.
    return out.substr(0, out.find(u'\0'));
}

std::u16string hexOf(const std::vector<uint8_t>& bytes) { return toUtf16(cvtest::hexOf(bytes.data(), bytes.size())); }

Harness& Harness::get() {
    // Never destroyed: the plug-in stays loaded until the process ends.
    static Harness* harness = new Harness();
    return *harness;
}

Harness::Harness() : host_(new Host("alice")), peerValue_(publicValueOf(0xC0FFEE)), privateExponent_(128) {
    // Byte i is (i * 89 + 7) mod 256, giving 7, 96, 185, 18 and so on.
    for (size_t i = 0; i < privateExponent_.size(); ++i) privateExponent_[i] = uint8_t(i * 89 + 7);
    host_->loadPlugin(CHATVAULT_TESTHOOKS_PATH);
    // The lambda keeps its own copy of the exponent and cycles through it. Every draw after any
    // reload therefore yields the same private exponent, and the same offer always agrees the same
    // key.
    host_->plugin()->setRandomSource([exponent = privateExponent_](uint8_t* buffer, size_t length) {
        for (size_t i = 0; i < length; ++i) buffer[i] = exponent[i % exponent.size()];
        return true;
    });
    peer_ = host_->contact("bob");
    enter(State::keyEstablished);
    // The last recorded expansion wins, and a 256-bit key must be 32 bytes.
    for (const RecordedCall* call : host_->callsTo(u"Crypto/ExpandAESKey")) agreedKey_ = call->aesKey;
    if (agreedKey_.size() != 32) fail("no key agreed with the fixed offer");
    leave();
}

void Harness::leave() {
    PluginInstance& plugin = *host_->plugin();
    // Clearing the records after the reload also drops the calls pluginLoad made. Later checks
    // then see only what enter() and the input caused.
    plugin.unload();
    plugin.load(host_->functions());
    host_->clearRecords();
    held_.clear();
}

void Harness::enter(State state) {
    switch (state) {
    case State::noSession:
    case State::count:
        break;
    case State::sessionNoKey:
        host_->clickMenuItem(peer_, u"chatVault/cryptMe");
        break;
    case State::keyEstablished: {
        const std::u16string offer = u"DH1-" + hexOf(peerValue_);
        receive(offer.c_str(), nullptr, CV_MSG_INCOMING | CV_MSG_CHAT);
        break;
    }
    case State::heldMessages:
        host_->clickMenuItem(peer_, u"chatVault/cryptMe");
        // Encryption is on with no key yet, so both typed messages should be held. held_ keeps
        // their UTF-16 form for checkNothingLeaked().
        for (const char* text : {"pierwsza wstrzymana", "druga wstrzymana"}) {
            host_->userSend(peer_, text, "temat");
            held_.push_back(toUtf16(text));
        }
        break;
    }
}

intptr_t Harness::receive(const char16_t* text, const char16_t* subject, uint32_t flags) {
    Message message;
    message.contact = peer_;
    message.text = copyText(text);
    message.subject = copyText(subject);
    message.flags = flags;
    message.time = 1700000000;
    const EventOutcome outcome = host_->receive(message);
    // -1 means no hook answered, which keeps it apart from the 0 and 1 the fuzzers accept.
    return outcome.results.empty() ? -1 : outcome.results.front();
}

bool Harness::loggedNow(std::u16string_view line) const {
    for (const RecordedCall* call : host_->callsTo(u"HUB/Log")) {
        if (call->text("line") == line) return true;
    }
    return false;
}

void Harness::checkNothingLeaked() const {
    for (const RecordedCall* call : host_->callsTo(host_->serviceName(u"PFMessageSend"))) {
        // A missing text becomes empty, which fails both the offer and the envelope test.
        const std::u16string text = call->text("text").value_or(u"");
        const OptionalText subject = call->text("subject");
        if (!isOffer(text) && !isEnvelope(text)) fail("the plug-in sent a text that is neither offer nor envelope");
        if (subject && !isEnvelope(*subject)) fail("the plug-in sent a subject that is not an envelope");
        for (const std::u16string& held : held_) {
            // An absent subject never equals a held text.
            if (text == held || subject == held) fail("a held message left readable");
        }
    }
    if (host_->liveAesKeys().size() > 2) fail("more than two AES key handles for one contact");
}

} // namespace cvfuzz
