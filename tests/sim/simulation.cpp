#include "simulation.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "cvhost/host.h"
#include "cvhost/link.h"
#include "reference_crypto.h"

namespace cvsim {

void SimStats::add(const SimStats& o) {
    schedules += o.schedules;
    steps += o.steps;
    typed += o.typed;
    taken += o.taken;
    shownAsSent += o.shownAsSent;
    reported += o.reported;
    fallbackPlain += o.fallbackPlain;
    discarded += o.discarded;
    deliveries += o.deliveries;
    envelopesReadable += o.envelopesReadable;
    envelopesReported += o.envelopesReported;
    envelopesUndetectable += o.envelopesUndetectable;
    envelopesUndetectableKey += o.envelopesUndetectableKey;
    envelopesAnnounced += o.envelopesAnnounced;
    keyMismatchAtRest += o.keyMismatchAtRest;
    renewals += o.renewals;
    healingOffers += o.healingOffers;
    reoffers += o.reoffers;
    codesCompared += o.codesCompared;
    outages += o.outages;
    longestOfferChain = std::max(longestOfferChain, o.longestOfferChain);
}

std::string SimStats::summary() const {
    std::ostringstream out;
    out << schedules << " schedules, " << steps << " steps, " << deliveries << " deliveries; " << typed
        << " messages typed, " << taken << " taken over: " << shownAsSent << " shown as sent (" << fallbackPlain
        << " of them readable behind the failure notice), " << reported << " reported, " << discarded
        << " discarded when switched off or unloaded; envelopes at a side with a session: " << envelopesReadable
        << " readable, " << envelopesReported << " reported, " << envelopesUndetectable
        << " unreadable but well-formed (" << envelopesUndetectableKey << " of them under another key); "
        << envelopesAnnounced << " reported ones announced by a notice; " << renewals
        << " offers renewing a key, " << healingOffers << " healing offers, " << reoffers
        << " offers repeated for a proven peer; " << codesCompared << " agreements with the same code on both sides; "
        << outages << " outages; " << keyMismatchAtRest << " schedules at rest with two keys; longest offer chain "
        << longestOfferChain;
    return out.str();
}

namespace {

using namespace cvhost;

constexpr uint64_t kOfferTimeoutMs = 5000;
// Answers in a row between sides that both held a key: an offer, its answer,
// and at most two more (a stale offer arriving late gets one more answer).
// Each answer that failed to go out adds one: the value it answered was not
// answered, so it is answered when it comes again. Ping-pong would never end.
constexpr int kLongestAllowedChain = 3;
// Deliveries that bring the wire to rest, besides one for each message
// queued or held when it starts: answers, healing offers, echoes of offers.
// Offers that never end exceed it.
constexpr size_t kRestLimit = 400;
constexpr intptr_t kSendFailure = 0x5E0D;
constexpr intptr_t kAesFailure = 0xAE5;

const std::u16string kFallbackNotice = u"Negocjacja klucza nieudana";
const std::u16string kItemDontCryptMe = u"chatVault/dontCryptMe";
// Notices (prefixes): an envelope that could not be read (with or without
// "; klucze są uzgadniane ponownie"), a verification code, a renewal waiting
// for a peer that agreed before, held messages not sent.
const std::u16string kUnreadableNotice = u"Nie udało się odczytać wiadomości od rozmówcy";
const std::u16string kCodeNotice = u"Kod weryfikacyjny: ";
const std::u16string kCodeNoticeEnd = u" (porównaj go z rozmówcą innym kanałem)";
const std::u16string kWaitingNotice = u"Odnowienie klucza czeka na odpowiedź rozmówcy";
const std::u16string kNotSentNotice = u"Nie wysłano wstrzymanych wiadomości: ";

// Log lines with which the plug-in reports a message it took over and did
// not send; one line per message.
const std::u16string_view kDropLines[] = {
    u"Message not sent, it could not be encrypted",
    u"Sending encrypted message failed, err=",
    u"Sending message failed, err=",
    u"Out of memory, message dropped",
};

bool startsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class End { open, shown, reported, discarded };

struct Typed {
    int id = 0;
    int side = 0;
    std::u16string marker;
    std::u16string text;
    OptionalText subject;
    bool taken = false;
    End end = End::open;
};

struct Side {
    std::unique_ptr<Host> host;
    Contact peer;
    const char* name = "";
    size_t callsSeen = 0;
    size_t logSeen = 0;
    bool session = false;            // as the contact menu shows it
    std::optional<SecretBytes> key;  // last encryption key expanded for the current session
    bool agreed = false;             // the current session completed an agreement (showed a code)
    std::optional<std::u16string> unpairedCode;  // shown while the key could not be expanded
    std::vector<std::pair<SecretBytes, std::u16string>> codes;  // key -> verification code shown with it
    int healingSinceAgreement = 0;   // offers on unreadable envelopes since the last agreement or timer
    int waitingNotices = 0;          // "waiting for the peer" notices since the last agreement
    size_t firingsSeen = 0;
    std::vector<int> open;           // messages taken over and not yet ended, in typing order
    std::map<std::u16string, std::u16string> envelopes;  // Base64 payload -> text it seals
    size_t sendFailuresQueued = 0;
    int reloads = 0;
};

struct Context {
    enum class Kind { type, toggle, deliver, timer, reload } kind = Kind::type;
    int side = 0;  // the side acted on (for a delivery: the receiver)
    int typedId = -1;
    std::optional<Message> delivered;
    int deliveredChain = -1;  // offer chain depth of the delivered message, -1 when not an offer
    bool sessionBefore[2] = {false, false};
    bool keyBefore[2] = {false, false};
    bool agreedBefore[2] = {false, false};
};

// What one observation saw at one side.
struct Seen {
    std::vector<const RecordedCall*> calls;
    std::vector<std::u16string> logLines;
    std::vector<Message> shown;  // notices among them have CV_MSG_NOTICE

    bool noticeStarting(std::u16string_view prefix) const {
        return std::any_of(shown.begin(), shown.end(), [&](const Message& m) {
            return (m.flags & CV_MSG_NOTICE) && startsWith(m.text.value_or(u""), prefix);
        });
    }
};

std::u16string base64Of(const SecretBytes& bytes) { return toUtf16(cvtest::base64Of(bytes.data(), bytes.size())); }

// The text a plain block carries: its UTF-16 units up to the first zero unit.
std::u16string textOfBlock(const SecretBytes& block) {
    std::u16string text;
    for (size_t i = 0; i + 1 < block.size(); i += 2) {
        const char16_t unit = char16_t(block[i] | block[i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

// A decrypted block that has the shape every sealed field has: text, one
// zero unit, then nothing but zero bytes. Blocks decrypted with another key
// have it only by chance.
bool wellFormedBlock(const SecretBytes& block) {
    size_t i = 0;
    while (i + 1 < block.size() && (block[i] | block[i + 1]) != 0) i += 2;
    if (i + 1 >= block.size()) return false;
    return std::all_of(block.begin() + ptrdiff_t(i), block.end(), [](uint8_t b) { return b == 0; });
}

class Simulation {
public:
    Simulation(uint64_t seed, bool traceEveryStep, const char* pluginPath)
        : seed_(seed), rng_(seed), traceEveryStep_(traceEveryStep), pluginPath_(pluginPath) {}

    SimOutcome run();

private:
    Side& side(int s) { return sides_[s]; }
    static Direction from(int s) { return s == 0 ? Direction::aToB : Direction::bToA; }
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    void trace(const std::string& line);
    void fail(const std::string& why) { throw Failure("step " + std::to_string(step_) + ": " + why); }

    void setUp();
    void loadPlugin(int s);
    void randomStep();
    void activeStep();
    void settle();
    void finish();

    void typeMessage(int s, bool shortText = false);
    void toggle(int s);
    void deliverNext(Direction d);
    void deliverToRest();
    void advanceBoth(uint64_t ms);
    void advanceToNextTimer();
    void outage();
    void reload(int s);
    void checkNothingLeftAfterUnload(int s);
    void tamper();
    size_t outstandingSendFailures(int s) const;

    Context contextFor(Context::Kind kind, int s) const;
    bool menuSaysEncrypted(int s);
    void observe(const Context& ctx);
    Seen collect(int s, size_t callsEnd);
    void learnFromCalls(int s, const Seen& seen, const Context& ctx);
    void pairCode(int s, const SecretBytes& key, const std::u16string& code);
    const std::u16string* codeOf(int s, const SecretBytes& key) const;
    void checkSends(int s, const Seen& seen, const Context& ctx, bool noticeShown);
    void trackOffers(int s, const Context& ctx, size_t timerFirings);
    void settleAccounts(int s, const Seen& seen, const Context& ctx, bool noticeShown);
    void checkDelivery(const Context& ctx, const Seen& receiver);

    Typed* typedByMarkers(std::u16string_view field, int s);
    std::u16string makeText(const std::u16string& marker, bool& markerInSubject);

    uint64_t seed_;
    std::mt19937_64 rng_;
    bool traceEveryStep_;
    const char* pluginPath_;
    Side sides_[2];
    std::unique_ptr<Link> link_;
    std::vector<Typed> typed_;
    std::map<std::u16string, int> markerless_;  // exact text -> id, for texts that cannot carry a marker
    std::map<std::u16string, int> offerChain_;   // offer text -> depth of the chain it was sent in
    std::set<std::u16string> corrupted_;         // envelope texts the link garbled
    size_t wireSeen_[2] = {0, 0};
    int failedOfferSends_ = 0;
    size_t step_ = 0;
    SimOutcome outcome_;
};

void Simulation::trace(const std::string& line) {
    std::string full = std::to_string(step_) + ": " + line;
    if (traceEveryStep_) std::printf("%s\n", full.c_str());
    outcome_.trace.push_back(std::move(full));
}

void Simulation::loadPlugin(int s) {
    Side& me = side(s);
    me.host->loadPlugin(pluginPath_);
    me.host->plugin()->setSeededRandom(seed_ * 4 + uint64_t(s) * 2 + uint64_t(me.reloads) * 0x10001);
}

void Simulation::setUp() {
    sides_[0].host = std::make_unique<Host>("alice");
    sides_[1].host = std::make_unique<Host>("bob");
    sides_[0].name = "alice";
    sides_[1].name = "bob";
    link_ = std::make_unique<Link>(*sides_[0].host, *sides_[1].host);
    sides_[0].peer = link_->peerOfA();
    sides_[1].peer = link_->peerOfB();
    loadPlugin(0);
    loadPlugin(1);
}

SimOutcome Simulation::run() {
    outcome_.stats.schedules = 1;
    try {
        setUp();
        const size_t steps = 20 + pick(60);
        trace("seed " + std::to_string(seed_) + ", " + std::to_string(steps) + " steps");
        for (step_ = 1; step_ <= steps; ++step_) randomStep();
        finish();
    } catch (const Failure& failure) {
        outcome_.passed = false;
        outcome_.failure = failure.what();
    } catch (const std::exception& error) {
        outcome_.passed = false;
        outcome_.failure = "step " + std::to_string(step_) + ": unexpected exception: " + error.what();
    }
    outcome_.stats.steps = step_;
    for (const Typed& t : typed_) {
        outcome_.stats.typed++;
        if (!t.taken) continue;
        outcome_.stats.taken++;
        outcome_.stats.shownAsSent += t.end == End::shown;
        outcome_.stats.reported += t.end == End::reported;
        outcome_.stats.discarded += t.end == End::discarded;
    }
    link_.reset();
    return outcome_;
}

// ---- The schedule -----------------------------------------------------------

void Simulation::randomStep() {
    const size_t roll = pick(1030);
    if (roll < 240) {
        typeMessage(int(pick(2)));
    } else if (roll < 500) {
        const Direction d = pick(2) == 0 ? Direction::aToB : Direction::bToA;
        if (link_->pending(d) > 0) {
            deliverNext(d);
        } else {
            deliverToRest();
        }
    } else if (roll < 540) {
        deliverToRest();
    } else if (roll < 640) {
        tamper();
    } else if (roll < 710) {
        toggle(int(pick(2)));
    } else if (roll < 810) {
        static constexpr uint64_t kSteps[] = {700, 2500, 4999, 5000, 5001, 7000};
        advanceBoth(kSteps[pick(std::size(kSteps))]);
    } else if (roll < 850) {
        const int s = int(pick(2));
        if (outstandingSendFailures(s) == 0) {
            side(s).host->failNextSends(1, kSendFailure);
            side(s).sendFailuresQueued++;
            trace(std::string(side(s).name) + ": next send fails");
        }
    } else if (roll < 960) {
        // One host AES service fails for the length of one step.
        const int s = int(pick(2));
        Host& host = *side(s).host;
        const size_t which = pick(3);
        static const char* kNames[] = {"key expansion", "encryption", "decryption"};
        trace(std::string(side(s).name) + ": " + kNames[which] + " fails during the next step");
        if (which == 0) host.failAesKeyExpansion(true);
        if (which == 1) host.failAesEncrypt(kAesFailure);
        if (which == 2) host.failAesDecrypt(kAesFailure);
        activeStep();
        host.failAesKeyExpansion(false);
        host.failAesEncrypt(0);
        host.failAesDecrypt(0);
    } else if (roll < 985) {
        reload(int(pick(2)));
    } else if (roll < 1000) {
        // A burst of short messages, enough to reach the re-keying threshold
        // of more than 100 sends under one key now and then.
        const int s = int(pick(2));
        const size_t count = 40 + pick(70);
        trace(std::string(side(s).name) + " types " + std::to_string(count) + " short messages");
        for (size_t i = 0; i < count; ++i) typeMessage(s, true);
    } else {
        outage();
    }
}

// The link holds what one side sends, or both directions, for 5 to 120 s
// while the clocks run: a peer offline that comes back, or answers held back
// past the key-offer timer. Meanwhile the users type (now and then past the
// re-keying threshold, so a renewal waits for its answer) and what the other
// direction carries is delivered.
void Simulation::outage() {
    const size_t which = pick(3);  // 0: alice's sends held, 1: bob's, 2: both
    const uint64_t length = 5000 + pick(115001);
    outcome_.stats.outages++;
    trace(std::string("outage of ") + std::to_string(length) + " ms: " +
          (which == 2 ? "both directions" : which == 0 ? "alice->bob" : "bob->alice") + " held");
    for (uint64_t passed = 0; passed < length;) {
        const uint64_t chunk = std::min<uint64_t>(length - passed, 300 + pick(20000));
        advanceBoth(chunk);
        passed += chunk;
        switch (pick(6)) {
        case 0:
        case 1:
            typeMessage(int(pick(2)));
            break;
        case 2:
            if (which != 2) {
                const Direction open = which == 0 ? Direction::bToA : Direction::aToB;
                while (link_->pending(open) > 0) deliverNext(open);
            }
            break;
        case 3:
            if (pick(4) == 0) {
                const int s = int(pick(2));
                trace(std::string(side(s).name) + " types 101 short messages");
                for (int i = 0; i < 101; ++i) typeMessage(s, true);
            }
            break;
        default:
            break;
        }
    }
    trace("the outage ends");
}

// A step that calls into a plug-in.
void Simulation::activeStep() {
    switch (pick(4)) {
    case 0:
        typeMessage(int(pick(2)));
        break;
    case 1:
        deliverToRest();
        break;
    case 2:
        advanceBoth(kOfferTimeoutMs + 1);
        break;
    default:
        if (link_->pending() > 0) {
            deliverNext(link_->pending(Direction::aToB) > 0 ? Direction::aToB : Direction::bToA);
        } else {
            typeMessage(int(pick(2)));
        }
    }
}

std::u16string Simulation::makeText(const std::u16string& marker, bool& markerInSubject) {
    static const char16_t* const kWords[] = {u"ala", u"ma", u"kota", u"zażółć", u"gęślą", u"jaźń", u"😀", u"🔐",
                                             u"DH1", u"B64-", u"=", u"/", u"\u00a0", u"x"};
    auto words = [&](size_t n) {
        std::u16string out;
        for (size_t i = 0; i < n; ++i) {
            out += kWords[pick(std::size(kWords))];
            out += u' ';
        }
        return out;
    };
    auto hexDigits = [&](size_t n) {
        static const char16_t kHex[] = u"0123456789ABCDEFabcdef";
        std::u16string out;
        for (size_t i = 0; i < n; ++i) out += kHex[pick(22)];
        return out;
    };
    markerInSubject = false;
    switch (pick(10)) {
    case 0:
        return u"DH1-" + marker + words(2);
    case 1:
        return u"DH1" + marker;
    case 2:
        return u"B64-" + marker + u"==";
    case 3:
        // Exactly the shape of a key offer: only the subject can carry the marker.
        markerInSubject = true;
        return u"DH1-" + hexDigits(256);
    case 4: {
        markerInSubject = true;
        SecretBytes bytes(16 * (1 + pick(3)));
        for (auto& b : bytes) b = uint8_t(pick(256));
        return u"B64-" + base64Of(bytes);
    }
    case 5:
        markerInSubject = true;
        return u"";
    case 6: {
        std::u16string text = marker;
        const size_t length = 1000 + pick(20000);
        while (text.size() < length) text += words(8);
        return text;
    }
    default:
        return marker + u' ' + words(1 + pick(6));
    }
}

void Simulation::typeMessage(int s, bool shortText) {
    Side& me = side(s);
    Typed message;
    message.id = int(typed_.size());
    message.side = s;
    message.marker = u"#" + toUtf16(std::to_string(message.id)) + u"#";
    bool markerInSubject = false;
    message.text = shortText ? message.marker + u" ok" : makeText(message.marker, markerInSubject);
    if (markerInSubject) {
        message.subject = pick(2) == 0 ? message.marker : u"B64-" + message.marker;
    } else if (!shortText) {
        switch (pick(6)) {
        case 0:
            message.subject = u"";
            break;
        case 1:
            message.subject = u"temat " + message.marker;
            break;
        case 2:
            message.subject = u"B64-abcd";
            break;
        default:
            break;
        }
    }
    if (!message.text.empty() && message.text.find(message.marker) == std::u16string::npos) {
        markerless_[message.text] = message.id;
    }

    Message record = me.host->makeMessage(me.peer, "", nullptr, CV_MSG_OUTGOING | CV_MSG_CHAT);
    record.text = message.text;
    record.subject = message.subject;
    Context ctx = contextFor(Context::Kind::type, s);
    ctx.typedId = message.id;
    const EventOutcome outcome = me.host->userSend(record);
    message.taken = outcome.taken;
    trace(std::string(me.name) + " types #" + std::to_string(message.id) + " (" + std::to_string(message.text.size()) +
          " units" + (message.subject ? ", subject" : "") + "): " + (message.taken ? "taken over" : "left to the host"));
    if (message.taken != me.session) {
        fail(std::string(me.name) + "'s menu shows encryption " + (me.session ? "on" : "off") + " but the message was " +
             (message.taken ? "taken over" : "left to the host"));
    }
    if (message.taken) me.open.push_back(message.id);
    typed_.push_back(std::move(message));
    observe(ctx);
}

void Simulation::toggle(int s) {
    Side& me = side(s);
    const Context ctx = contextFor(Context::Kind::toggle, s);
    const auto items = me.host->openContactMenu(me.peer);
    if (items.size() != 1) fail(std::string(me.name) + "'s contact menu has " + std::to_string(items.size()) + " items");
    me.host->clickMenuItem(me.peer, items.front().itemId);
    trace(std::string(me.name) + " clicks " + toUtf8(items.front().itemId));
    observe(ctx);
}

void Simulation::deliverNext(Direction d) {
    const int receiver = d == Direction::aToB ? 1 : 0;
    Context ctx = contextFor(Context::Kind::deliver, receiver);
    ctx.delivered = link_->queue(d).front().message;
    const std::u16string text = ctx.delivered->text.value_or(u"");
    if (startsWith(text, u"DH1")) {
        const auto it = offerChain_.find(text);
        ctx.deliveredChain = it != offerChain_.end() ? it->second : 0;
    }
    link_->deliverNext(d);
    outcome_.stats.deliveries++;
    trace(std::string("deliver to ") + side(receiver).name + ": " + toUtf8(text.substr(0, 40)) +
          (text.size() > 40 ? "..." : ""));
    observe(ctx);
}

void Simulation::deliverToRest() {
    const size_t limit = kRestLimit + link_->pending() + side(0).open.size() + side(1).open.size();
    for (size_t n = 0; n < limit; ++n) {
        if (link_->pending() == 0) return;
        // The oldest message over both directions, as on one wire.
        const auto& ab = link_->queue(Direction::aToB);
        const auto& ba = link_->queue(Direction::bToA);
        const Direction d =
            ab.empty() || (!ba.empty() && ba.front().serial < ab.front().serial) ? Direction::bToA : Direction::aToB;
        deliverNext(d);
    }
    if (link_->pending() > 0) {
        fail("the wire does not come to rest after " + std::to_string(limit) + " deliveries (" +
             std::to_string(link_->pending()) + " still queued)");
    }
}

void Simulation::advanceBoth(uint64_t ms) {
    trace("both clocks advance " + std::to_string(ms) + " ms");
    for (int s = 0; s < 2; ++s) {
        const Context ctx = contextFor(Context::Kind::timer, s);
        if (!side(s).host->advanceBy(ms)) fail("the host refused to advance its clock");
        observe(ctx);
    }
}

// Runs both clocks to just past the earliest running timer of either side.
void Simulation::advanceToNextTimer() {
    uint64_t due = UINT64_MAX;
    for (int s = 0; s < 2; ++s) {
        for (const Timer& timer : side(s).host->timers()) due = std::min(due, timer.dueAt);
    }
    const uint64_t now = std::max(side(0).host->now(), side(1).host->now());
    advanceBoth(due > now ? due - now + 1 : 1);
}

void Simulation::checkNothingLeftAfterUnload(int s) {
    Host& host = *side(s).host;
    if (!host.liveAesKeys().empty()) fail(std::string(side(s).name) + ": AES key handles left after unload");
    if (!host.timers().empty()) fail(std::string(side(s).name) + ": timers left after unload");
    if (!host.hooks().empty()) fail(std::string(side(s).name) + ": hooks left after unload");
    if (!host.menuItems().empty()) fail(std::string(side(s).name) + ": menu items left after unload");
}

void Simulation::reload(int s) {
    Side& me = side(s);
    const Context ctx = contextFor(Context::Kind::reload, s);
    trace(std::string(me.name) + "'s plug-in is unloaded and loaded again");
    me.host->callPluginUnload();
    checkNothingLeftAfterUnload(s);
    me.host->unloadPlugin();
    me.reloads++;
    loadPlugin(s);
    observe(ctx);
}

void Simulation::tamper() {
    const Direction d = pick(2) == 0 ? Direction::aToB : Direction::bToA;
    const size_t n = link_->pending(d);
    if (n == 0) return;
    const size_t i = pick(n);
    const char* dir = d == Direction::aToB ? "alice->bob" : "bob->alice";
    switch (pick(5)) {
    case 0:
        link_->drop(d, i);
        trace(std::string("drop ") + dir + " #" + std::to_string(i));
        break;
    case 1:
        link_->duplicate(d, i);
        trace(std::string("duplicate ") + dir + " #" + std::to_string(i));
        break;
    case 2: {
        const size_t j = pick(n);
        link_->swap(d, i, j);
        trace(std::string("swap ") + dir + " #" + std::to_string(i) + " #" + std::to_string(j));
        break;
    }
    case 3: {
        const size_t j = pick(n);
        link_->move(d, i, j);
        trace(std::string("move ") + dir + " #" + std::to_string(i) + " to #" + std::to_string(j));
        break;
    }
    default: {
        // Garble one Base64 digit of an envelope, keeping it valid Base64.
        std::u16string text = link_->queue(d)[i].message.text.value_or(u"");
        if (!startsWith(text, u"B64-") || text.size() < 12) return;
        static const char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const size_t at = 4 + pick(text.size() - 8);
        const char16_t was = text[at];
        do {
            text[at] = kAlphabet[pick(64)];
        } while (text[at] == was);
        link_->replaceText(d, i, toUtf8(text));
        corrupted_.insert(text);
        trace(std::string("garble ") + dir + " #" + std::to_string(i));
    }
    }
}

size_t Simulation::outstandingSendFailures(int s) const {
    size_t consumed = 0;
    for (const SentMessage& sent : sides_[s].host->sent()) consumed += sent.result == kSendFailure;
    return sides_[s].sendFailuresQueued - consumed;
}

// Brings the conversation to rest: the wire empty, no timer running, and no
// message held. A message held behind an offer that could not be sent waits
// for the next message the user types, so the user types one.
void Simulation::settle() {
    for (int round = 0; round < 32; ++round) {
        deliverToRest();
        if (!side(0).host->timers().empty() || !side(1).host->timers().empty()) {
            advanceToNextTimer();
            continue;
        }
        bool typed = false;
        for (int s = 0; s < 2; ++s) {
            if (side(s).open.empty()) continue;
            if (!side(s).session) fail(std::string(side(s).name) + " holds messages without a session");
            typeMessage(s);
            typed = true;
        }
        if (!typed) return;
    }
    fail("the conversation does not come to rest");
}

void Simulation::finish() {
    trace("-- the network heals; the conversation comes to rest");
    settle();
    // A message each way shows whether the two sides can read each other.
    for (int s = 0; s < 2; ++s) {
        if (side(s).session) typeMessage(s);
    }
    settle();
    for (const Typed& t : typed_) {
        if (t.taken && t.end == End::open) {
            fail("message #" + std::to_string(t.id) + " from " + side(t.side).name + " was neither sent nor reported");
        }
    }
    const Side& a = side(0);
    const Side& b = side(1);
    if (a.session && b.session && a.key.has_value() != b.key.has_value()) {
        fail("the conversation came to rest with a key on one side only");
    }
    if (a.session && b.session && a.key && b.key) {
        if (*a.key != *b.key) {
            outcome_.stats.keyMismatchAtRest++;
            fail("the conversation came to rest with two different keys");
        }
        const std::u16string* codeA = codeOf(0, *a.key);
        const std::u16string* codeB = codeOf(1, *b.key);
        if (!codeA || !codeB) fail("a side holds the agreed key without having shown its verification code");
    }
    for (int s = 0; s < 2; ++s) {
        side(s).host->callPluginUnload();
        checkNothingLeftAfterUnload(s);
    }
}

// ---- The oracle ---------------------------------------------------------------

Context Simulation::contextFor(Context::Kind kind, int s) const {
    Context ctx;
    ctx.kind = kind;
    ctx.side = s;
    for (int i = 0; i < 2; ++i) {
        ctx.sessionBefore[i] = sides_[i].session;
        ctx.keyBefore[i] = sides_[i].key.has_value();
        ctx.agreedBefore[i] = sides_[i].agreed;
    }
    return ctx;
}

bool Simulation::menuSaysEncrypted(int s) {
    Side& me = side(s);
    const auto items = me.host->openContactMenu(me.peer);
    if (items.size() != 1) fail(std::string(me.name) + "'s contact menu has " + std::to_string(items.size()) + " items");
    const bool encrypted = items.front().itemId == kItemDontCryptMe;
    const bool button = !me.host->chatButtonsOf(me.peer).empty();
    if (button != encrypted) {
        fail(std::string(me.name) + ": the menu says encryption is " + (encrypted ? "on" : "off") +
             " but the chat button is " + (button ? "shown" : "not shown"));
    }
    return encrypted;
}

// What the step did at one side: its calls up to callsEnd (later ones are the
// oracle's own), log lines and the lines shown in the peer's chat.
Seen Simulation::collect(int s, size_t callsEnd) {
    Side& me = side(s);
    Seen seen;
    const auto& calls = me.host->calls();
    for (size_t i = me.callsSeen; i < callsEnd; ++i) seen.calls.push_back(&calls[i]);
    me.callsSeen = calls.size();
    const auto& log = me.host->log();
    for (size_t i = me.logSeen; i < log.size(); ++i) seen.logLines.push_back(log[i].line.value_or(u""));
    me.logSeen = log.size();
    // Lines the plug-in showed in the peer's chat. (What the host shows by
    // itself, for messages no hook took, is not the plug-in's doing.)
    const std::u16string peerKey = me.peer.key();
    for (const RecordedCall* call : seen.calls) {
        if (!call->name || *call->name != u"HUB/PFShowMessage" || !call->contact || call->contact->key() != peerKey) continue;
        Message line;
        line.contact = *call->contact;
        line.text = call->text("text");
        line.subject = call->text("subject");
        if (call->record.size() == sizeof(MessageRecord)) line.flags = call->as<MessageRecord>().flags;
        seen.shown.push_back(std::move(line));
    }
    return seen;
}

void Simulation::observe(const Context& ctx) {
    bool before[2];
    size_t callsEnd[2];
    size_t firings[2];
    for (int s = 0; s < 2; ++s) {
        before[s] = side(s).session;
        firings[s] = side(s).host->timerFirings().size();
        callsEnd[s] = side(s).host->calls().size();
        side(s).session = menuSaysEncrypted(s);
    }
    // Collected after the menus were built: pointers into the recorded calls
    // stay valid while nothing calls the plug-in.
    Seen seen[2] = {collect(0, callsEnd[0]), collect(1, callsEnd[1])};
    for (int s = 0; s < 2; ++s) {
        learnFromCalls(s, seen[s], ctx);
        if (!side(s).session) side(s).key.reset();
        if (before[s] && !side(s).session) {
            trace(std::string(side(s).name) + ": encryption is now off");
            // Only the user (or an unload) ends a session that agreed a key:
            // what is typed next would leave readable.
            const bool byUser =
                (ctx.kind == Context::Kind::toggle || ctx.kind == Context::Kind::reload) && ctx.side == s;
            if (ctx.agreedBefore[s] && !byUser) {
                fail(std::string(side(s).name) + ": encryption went off by itself after an agreement");
            }
        }
        if (!before[s] && side(s).session) trace(std::string(side(s).name) + ": encryption is now on");
    }
    for (int s = 0; s < 2; ++s) {
        for (const std::u16string& line : seen[s].logLines) failedOfferSends_ += startsWith(line, u"Sending public key to");
        if (seen[s].noticeStarting(kWaitingNotice)) {
            if (ctx.kind != Context::Kind::timer || ctx.side != s || !ctx.agreedBefore[s]) {
                fail(std::string(side(s).name) +
                     " said a renewal waits for the peer outside a timer of a proven session");
            }
            if (++side(s).waitingNotices > 1) {
                fail(std::string(side(s).name) + " said twice that a renewal waits for the peer");
            }
        }
    }
    for (int s = 0; s < 2; ++s) {
        const bool noticeShown = seen[s].noticeStarting(kFallbackNotice);
        if (noticeShown && ctx.agreedBefore[s]) {
            fail(std::string(side(s).name) + " was shown the failure notice in a session that had agreed a key");
        }
        checkSends(s, seen[s], ctx, noticeShown);
        trackOffers(s, ctx, firings[s] - side(s).firingsSeen);
        side(s).firingsSeen = firings[s];
        settleAccounts(s, seen[s], ctx, noticeShown);
        if (side(s).host->liveAesKeys().size() > 2) {
            fail(std::string(side(s).name) + " holds " + std::to_string(side(s).host->liveAesKeys().size()) +
                 " AES key handles for one contact");
        }
    }
    if (ctx.kind == Context::Kind::deliver) checkDelivery(ctx, seen[ctx.side]);
}

void Simulation::learnFromCalls(int s, const Seen& seen, const Context& ctx) {
    Side& me = side(s);
    std::optional<SecretBytes> expanded;
    for (const RecordedCall* call : seen.calls) {
        if (!call->name) continue;
        if (*call->name == u"Crypto/AESEncrypt" && call->result == 0) {
            me.envelopes[base64Of(call->dataAfter)] = textOfBlock(call->dataBefore);
        } else if (*call->name == u"Crypto/ExpandAESKey" && call->record.size() == sizeof(AesKeyRequest) &&
                   call->as<AesKeyRequest>().direction == CV_AES_ENCRYPT) {
            expanded = call->aesKey;
        }
    }
    const bool created = !ctx.sessionBefore[s] && me.session;
    if (created || !me.session) {
        me.key.reset();
        me.agreed = false;
        me.unpairedCode.reset();
        me.healingSinceAgreement = 0;
        me.waitingNotices = 0;
    }
    // The code shown in this step, if any.
    std::optional<std::u16string> code;
    for (const Message& m : seen.shown) {
        const std::u16string text = m.text.value_or(u"");
        if (!(m.flags & CV_MSG_NOTICE) || !startsWith(text, kCodeNotice)) continue;
        if (code) fail(std::string(me.name) + " showed two verification codes in one step");
        code = text.substr(kCodeNotice.size());
        // Two groups of five digits.
        auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
        const bool shape = code->size() == 11 + kCodeNoticeEnd.size() && code->substr(11) == kCodeNoticeEnd &&
                           (*code)[5] == u' ' && std::all_of(code->begin(), code->begin() + 5, digit) &&
                           std::all_of(code->begin() + 6, code->begin() + 11, digit);
        if (!shape) fail(std::string(me.name) + " showed a malformed verification code: " + toUtf8(text));
        code->resize(11);
    }
    if (code) {
        if (!me.session) fail(std::string(me.name) + " showed a verification code without a session");
        me.agreed = true;
        me.healingSinceAgreement = 0;
        me.waitingNotices = 0;
    }
    const bool newKey = expanded && (!me.key || *me.key != *expanded);
    if (code && expanded) {
        pairCode(s, *expanded, *code);
        me.unpairedCode.reset();
    } else if (code) {
        // The key could not be expanded: the code belongs to a key not in use.
        me.unpairedCode = code;
    } else if (newKey) {
        // A repeated offer of a value whose code was shown when its key
        // could not be expanded gives that key now, without a new code.
        const std::u16string* known = codeOf(s, *expanded);
        if (!known && !me.unpairedCode) {
            fail(std::string(me.name) + " agreed a new key without showing a verification code");
        }
        if (!known) pairCode(s, *expanded, *me.unpairedCode);
        me.unpairedCode.reset();
    }
    if (expanded) me.key = std::move(expanded);
}

const std::u16string* Simulation::codeOf(int s, const SecretBytes& key) const {
    for (const auto& [known, code] : sides_[s].codes) {
        if (known == key) return &code;
    }
    return nullptr;
}

// One key gives one code, on either side; different keys give different
// codes (a relay holding two keys is then noticed).
void Simulation::pairCode(int s, const SecretBytes& key, const std::u16string& code) {
    bool known = false;
    for (int t : {s, 1 - s}) {
        for (const auto& [otherKey, otherCode] : side(t).codes) {
            if (otherKey == key && otherCode != code) {
                fail(std::string(side(s).name) + " showed the code " + toUtf8(code) + " for a key " + side(t).name +
                     " showed " + toUtf8(otherCode) + " for");
            }
            if (otherKey != key && otherCode == code) fail("two different keys gave the same verification code");
            if (otherKey == key && t == s) known = true;
            if (otherKey == key && t != s && !known) outcome_.stats.codesCompared++;
        }
    }
    if (!known) side(s).codes.emplace_back(key, code);
}

Typed* Simulation::typedByMarkers(std::u16string_view field, int s) {
    for (size_t at = field.find(u'#'); at != std::u16string_view::npos; at = field.find(u'#', at + 1)) {
        size_t end = at + 1;
        int id = 0;
        while (end < field.size() && field[end] >= u'0' && field[end] <= u'9' && id < 10000000) {
            id = id * 10 + (field[end] - u'0');
            ++end;
        }
        if (end == at + 1 || end >= field.size() || field[end] != u'#') continue;
        if (id < int(typed_.size()) && typed_[size_t(id)].side == s && typed_[size_t(id)].taken) return &typed_[size_t(id)];
    }
    const auto exact = markerless_.find(std::u16string(field));
    if (exact != markerless_.end()) {
        Typed& t = typed_[size_t(exact->second)];
        if (t.side == s && t.taken) return &t;
    }
    return nullptr;
}

// Nothing the plug-in sends carries a message typed into an encrypted chat
// readable, except the held messages of the key-offer timer's fallback,
// which the user is told about in the same step.
void Simulation::checkSends(int s, const Seen& seen, const Context& ctx, bool noticeShown) {
    const std::u16string sendService = side(s).host->serviceName(u"PFMessageSend");
    for (const RecordedCall* call : seen.calls) {
        if (!call->name || *call->name != sendService) continue;
        for (const char* field : {"text", "subject"}) {
            const OptionalText value = call->text(field);
            if (!value || value->empty()) continue;
            Typed* leaked = typedByMarkers(*value, s);
            if (!leaked) continue;
            if (ctx.kind == Context::Kind::timer && ctx.side == s && noticeShown) {
                outcome_.stats.fallbackPlain++;
                continue;
            }
            fail(std::string(side(s).name) + " sent the " + field + " of message #" + std::to_string(leaked->id) +
                 ", typed into an encrypted chat, readable: " + toUtf8(value->substr(0, 60)));
        }
    }
}

// Offers that answer offers form chains, which must end. Offers that start
// anew on an envelope that could not be read (healing) or on a key-offer
// timer (a peer that agreed before and has not answered) are bounded: one
// healing offer until the next agreement or timer, one offer per timer that
// fired.
void Simulation::trackOffers(int s, const Context& ctx, size_t timerFirings) {
    Side& me = side(s);
    const bool atTimer = ctx.kind == Context::Kind::timer && ctx.side == s;
    if (atTimer && timerFirings > 0) me.healingSinceAgreement = 0;
    size_t timerOffers = 0;
    const auto& history = link_->history(from(s));
    for (size_t i = wireSeen_[s]; i < history.size(); ++i) {
        const std::u16string text = history[i].text.value_or(u"");
        if (!startsWith(text, u"DH1")) continue;
        const bool answer = ctx.kind == Context::Kind::deliver && ctx.side == s && ctx.deliveredChain >= 0;
        outcome_.stats.renewals += ctx.kind == Context::Kind::type && ctx.side == s && ctx.keyBefore[s];
        // A typed text shaped like an offer (its subject carries the marker)
        // that the fallback sent readable is not the plug-in's offer.
        const OptionalText& subject = history[i].subject;
        const bool typedText = typedByMarkers(text, s) || (subject && typedByMarkers(*subject, s));
        if (!typedText && ctx.kind == Context::Kind::deliver && ctx.side == s && ctx.delivered &&
            startsWith(ctx.delivered->text.value_or(u""), u"B64")) {
            outcome_.stats.healingOffers++;
            if (++me.healingSinceAgreement > 1) {
                fail(std::string(me.name) +
                     " offered a second time to heal unreadable envelopes before an agreement or timer");
            }
        }
        if (!typedText && atTimer) {
            outcome_.stats.reoffers++;
            if (!ctx.agreedBefore[s]) fail(std::string(me.name) + " offered on a timer before any agreement");
            if (++timerOffers > timerFirings) fail(std::string(me.name) + " offered more often than its timers fired");
        }
        // A side that held no key (no session, or one just switched on)
        // answers every offer: its answer starts a new exchange.
        const int chain = !answer ? 0 : !ctx.keyBefore[s] ? 1 : ctx.deliveredChain + 1;
        // One value can be on the wire more than once, in different chains;
        // which copy is delivered is not tracked, so the shorter chain counts.
        const auto known = offerChain_.find(text);
        offerChain_[text] = known == offerChain_.end() ? chain : std::min(known->second, chain);
        trace(std::string(side(s).name) + " sends " + toUtf8(text.substr(0, 12)) + " (chain " + std::to_string(chain) + ")");
        outcome_.stats.longestOfferChain = std::max(outcome_.stats.longestOfferChain, chain);
        if (chain > kLongestAllowedChain + failedOfferSends_) {
            fail(std::string(side(s).name) + " answered an offer that ended a chain of " + std::to_string(chain) +
                 " answers: offers ping-pong");
        }
    }
    wireSeen_[s] = history.size();
}

// Every message taken over ends shown as sent or reported, or stays held.
// The plug-in processes its held queue whole: after a step either nothing of
// it ended, or all of it, or (when the user typed) only the new message.
void Simulation::settleAccounts(int s, const Seen& seen, const Context& ctx, bool noticeShown) {
    Side& me = side(s);
    auto matches = [&](const OptionalText& shown, const OptionalText& typed) {
        if (shown == typed) return true;
        // An echo whose field could not be opened again shows the envelope
        // that went out for it.
        if (!shown || !typed || !startsWith(*shown, u"B64-")) return false;
        const auto it = me.envelopes.find(shown->substr(4));
        return it != me.envelopes.end() && it->second == *typed;
    };
    std::vector<int> echoed;
    for (const Message& m : seen.shown) {
        for (int id : me.open) {
            const Typed& t = typed_[size_t(id)];
            if (std::find(echoed.begin(), echoed.end(), id) == echoed.end() && matches(m.text, t.text) &&
                matches(m.subject, t.subject)) {
                echoed.push_back(id);
                break;
            }
        }
    }
    size_t dropped = 0;
    for (const std::u16string& line : seen.logLines) {
        for (std::u16string_view prefix : kDropLines) dropped += startsWith(line, prefix);
    }
    const size_t ended = echoed.size() + dropped;
    const bool discard = (ctx.kind == Context::Kind::toggle && ctx.side == s && ctx.sessionBefore[s] && !me.session) ||
                         (ctx.kind == Context::Kind::reload && ctx.side == s);

    auto endAll = [&](End how) {
        for (int id : me.open) {
            Typed& t = typed_[size_t(id)];
            const bool wasEchoed = std::find(echoed.begin(), echoed.end(), id) != echoed.end();
            t.end = wasEchoed ? End::shown : how;
        }
        me.open.clear();
    };

    if (noticeShown && (ctx.kind != Context::Kind::timer || ctx.side != s || me.open.empty())) {
        fail(std::string(me.name) + " was shown the failure notice with no held message behind it");
    }
    if (ended == 0) {
        if (discard) {
            if (!me.open.empty()) trace(std::string(me.name) + ": " + std::to_string(me.open.size()) + " held messages discarded");
            // Switched off with messages held: the window says how many.
            const bool toggled = ctx.kind == Context::Kind::toggle;
            const std::u16string notSent = kNotSentNotice + toUtf16(std::to_string(me.open.size()));
            const bool told = std::any_of(seen.shown.begin(), seen.shown.end(), [&](const Message& m) {
                return (m.flags & CV_MSG_NOTICE) && m.text == notSent;
            });
            if (toggled && !me.open.empty() && !told) {
                fail(std::string(me.name) + " discarded " + std::to_string(me.open.size()) +
                     " held messages without saying how many");
            }
            if (toggled && me.open.empty() && seen.noticeStarting(kNotSentNotice)) {
                fail(std::string(me.name) + " said held messages were not sent, with none held");
            }
            endAll(End::discarded);
        } else if (ctx.sessionBefore[s] && !me.session && !me.open.empty()) {
            fail(std::string(me.name) + "'s session ended with " + std::to_string(me.open.size()) +
                 " held messages, none sent or reported");
        }
        return;
    }
    if (ended == me.open.size()) {
        endAll(End::reported);
        if (noticeShown && me.session) fail(std::string(me.name) + ": encryption still on after the fallback");
        return;
    }
    const bool typedAlone = ctx.kind == Context::Kind::type && ctx.side == s && ended == 1 &&
                            std::find(me.open.begin(), me.open.end(), ctx.typedId) != me.open.end() &&
                            (echoed.empty() || echoed.front() == ctx.typedId);
    if (typedAlone) {
        typed_[size_t(ctx.typedId)].end = echoed.empty() ? End::reported : End::shown;
        me.open.erase(std::find(me.open.begin(), me.open.end(), ctx.typedId));
        return;
    }
    fail(std::string(me.name) + " ended part of its held messages: " + std::to_string(me.open.size()) + " held, " +
         std::to_string(echoed.size()) + " shown, " + std::to_string(dropped) + " reported");
}

// An envelope that reaches a side with a session is shown as it was typed,
// or the side logs why it is not. Decrypted with another key, a field looks
// like random bytes; only when those happen to have the shape of a sealed
// field can the receiver not tell.
void Simulation::checkDelivery(const Context& ctx, const Seen& receiver) {
    const int y = ctx.side;
    const Side& sender = side(1 - y);
    if (!ctx.sessionBefore[y] || !ctx.delivered) return;
    const Message& wire = *ctx.delivered;
    const std::u16string text = wire.text.value_or(u"");
    if (!startsWith(text, u"B64")) return;
    const Message* shown = nullptr;
    for (const Message& m : receiver.shown) {
        if (!(m.flags & CV_MSG_NOTICE)) shown = &m;
    }
    const bool announced = receiver.noticeStarting(kUnreadableNotice);
    if (!shown) fail(std::string(side(y).name) + " showed nothing for an envelope");
    bool wellFormedDecryption = false;
    for (const RecordedCall* call : receiver.calls) {
        if (call->name && *call->name == u"Crypto/AESDecrypt" && call->result == 0 && wellFormedBlock(call->dataAfter)) {
            wellFormedDecryption = true;
        }
    }
    const bool textGarbled = corrupted_.count(text) > 0;
    for (const auto& [wireField, shownField, garbled] : {std::tuple{wire.text, shown->text, textGarbled},
                                                         std::tuple{wire.subject, shown->subject, false}}) {
        if (!wireField || !startsWith(*wireField, u"B64-")) continue;
        const auto sealed = sender.envelopes.find(wireField->substr(4));
        if (sealed == sender.envelopes.end() && !garbled) continue;
        if (!garbled && shownField == sealed->second) {
            outcome_.stats.envelopesReadable++;
        } else if (!receiver.logLines.empty()) {
            outcome_.stats.envelopesReported++;
            if (!announced) {
                fail(std::string(side(y).name) + " could not read an envelope from " + sender.name +
                     " and said so only in the log");
            }
            outcome_.stats.envelopesAnnounced++;
        } else if (wellFormedDecryption) {
            outcome_.stats.envelopesUndetectable++;
            outcome_.stats.envelopesUndetectableKey += !garbled;
            trace(std::string(side(y).name) + " cannot tell an envelope" + (garbled ? " garbled on the way" : "") +
                  " from text: shows " + toUtf8(shownField.value_or(u"").substr(0, 20)));
        } else {
            fail(std::string(side(y).name) + " showed an envelope from " + sender.name +
                 " unreadable without any log line: " + toUtf8(shownField.value_or(u"").substr(0, 40)));
        }
    }
}

} // namespace

SimOutcome runSchedule(uint64_t seed, bool traceEveryStep) {
    return Simulation(seed, traceEveryStep, CHATVAULT_TESTHOOKS_PATH).run();
}

} // namespace cvsim
