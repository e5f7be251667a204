// A man in the middle on a Link, for tests and the demo.
//
// It answers each side's key offer with an offer of its own and starts an
// agreement of its own with the other side, so it holds one key with each
// user; then it opens every envelope with the key of its sender, keeps what it
// read, and seals it again with the key of its addressee. Both users keep
// talking, encrypted on the wire; only their verification codes differ.
#ifndef CVHOST_RELAY_H
#define CVHOST_RELAY_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cvhost/link.h"

namespace cvhost {

class Relay {
public:
    // seed: the relay's private exponents are drawn from it.
    explicit Relay(Link& link, uint64_t seed = 1);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Takes what is queued on the link, either direction, until both queues
    // are empty: offers are answered and replaced, envelopes re-sealed.
    void deliverAll();
    // Texts of the envelopes the relay opened (UTF-8), in order.
    const std::vector<std::string>& read() const { return read_; }

private:
    struct Side {
        std::vector<uint8_t> exponent;
        std::vector<uint8_t> key;  // 32 bytes once agreed
        bool awaitingAnswer = false;
    };
    void forward(Direction d);
    void newKeyPair(Side& side);
    void receive(size_t side, const std::string& text);

    Link& link_;
    std::mt19937_64 random_;
    Side sides_[2];
    std::vector<std::string> read_;
};

}  // namespace cvhost

#endif
