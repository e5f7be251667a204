// Two users of the test host, alice and bob, each with a copy of the shipped
// library, joined by a link.
#pragma once

#include <memory>
#include <string>

#include "benchmarks.h"
#include "cvhost/host.h"
#include "cvhost/link.h"
#include "lean_host.h"

namespace cvbench {

struct TestHostPair {
    TestHostPair() {
        alice.loadPlugin(kPluginFile);
        bob.loadPlugin(kPluginFile);
        link = std::make_unique<cvhost::Link>(alice, bob);
        bobAtAlice = link->peerOfA();
        aliceAtBob = link->peerOfB();
    }
    ~TestHostPair() { link.reset(); }
    TestHostPair(const TestHostPair&) = delete;
    TestHostPair& operator=(const TestHostPair&) = delete;

    // A complete key agreement: alice switches encryption on and types a
    // message; the wire is delivered until quiet.
    void agree() {
        alice.clickMenuItem(bobAtAlice, kCryptMe);
        alice.userSend(bobAtAlice, "hello");
        link->deliverAll();
    }
    // True when the last line of bob's chat with alice is `text`.
    bool bobShows(const std::string& text) const {
        const auto shown = bob.transcriptTexts(aliceAtBob);
        return !shown.empty() && shown.back() == text;
    }

    cvhost::Host alice{"alice"};
    cvhost::Host bob{"bob"};
    std::unique_ptr<cvhost::Link> link;
    cvhost::Contact bobAtAlice;
    cvhost::Contact aliceAtBob;
};

}  // namespace cvbench
