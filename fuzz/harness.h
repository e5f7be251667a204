// Shared set-up of the fuzz targets that go through the binary interface: one
// host with the test build of the plug-in, loaded once per process (a fuzzer
// cannot close a library it collects coverage from), reset after every input
// by pluginUnload and pluginLoad, which leave no session, timer, hook or AES
// key behind. The plug-in's random source is fixed, so every input meets
// the same key pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "cvhost/host.h"

namespace cvfuzz {

// Where the conversation with the one peer stands when the input arrives.
enum class State : uint8_t {
    noSession,       // encryption off, nothing known about the peer
    sessionNoKey,    // switched on, no key yet
    keyEstablished,  // a key agreed with the peer's fixed offer
    heldMessages,    // switched on, an offer out, two messages typed and held
    count,
};

class Harness {
public:
    // Built on first use; lives until the process ends.
    static Harness& get();

    cvhost::Host& host() { return *host_; }
    const cvhost::Contact& peer() const { return peer_; }

    // Puts the freshly loaded plug-in in the given state.
    void enter(State state);
    // Unloads and loads the plug-in again and clears the host's records, so
    // that an input frees what it allocated (libFuzzer looks for leaks per
    // input) and the next one starts from nothing.
    void leave();

    // The AES key agreed in keyEstablished, as the host was given it.
    const cvhost::SecretBytes& agreedKey() const { return agreedKey_; }
    // The peer's fixed value and this side's fixed private exponent.
    const std::vector<uint8_t>& peerValue() const { return peerValue_; }
    const std::vector<uint8_t>& privateExponent() const { return privateExponent_; }

    // Receives a message from the peer and returns the hook's result.
    intptr_t receive(const char16_t* text, const char16_t* subject, uint32_t flags);

    // True when the plug-in logged this line since the host's calls were
    // last cleared (the host's own log keeps every input's lines).
    bool loggedNow(std::u16string_view line) const;

    // Aborts unless every message the plug-in sent since enter() is a key
    // offer or an envelope, none repeats a held message, and at most two AES
    // key handles are alive.
    void checkNothingLeaked() const;

private:
    Harness();

    cvhost::Host* host_;
    cvhost::Contact peer_;
    cvhost::SecretBytes agreedKey_;
    std::vector<uint8_t> peerValue_;
    std::vector<uint8_t> privateExponent_;
    std::vector<std::u16string> held_;
};

// One input's stay in a state: enter() now, leave() at the end of the scope.
class InState {
public:
    InState(Harness& harness, State state) : harness_(harness) { harness_.enter(state); }
    ~InState() { harness_.leave(); }
    InState(const InState&) = delete;
    InState& operator=(const InState&) = delete;

private:
    Harness& harness_;
};

// The input as UTF-16: one unit per byte, or (wide) one per two bytes.
std::u16string unitsOf(const uint8_t* data, size_t size, bool wide);

// 256 upper-case hex digits of 128 bytes.
std::u16string hexOf(const std::vector<uint8_t>& bytes);

} // namespace cvfuzz
