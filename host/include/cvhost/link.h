// Two hosts joined by a wire the test controls.
//
// A conversation between two users, each with a copy of the plug-in:
//
//     cvhost::Host alice("alice"), bob("bob");
//     alice.loadPlugin(pluginFile);          // each host loads its own copy
//     bob.loadPlugin(pluginFile);
//     cvhost::Link link(alice, bob);
//     const cvhost::Contact bobAtAlice = link.peerOfA();
//     alice.clickMenuItem(bobAtAlice, u"chatVault/cryptMe");  // or openContactMenu first
//     alice.userSend(bobAtAlice, "cześć");   // the plug-in sends its key offer
//     link.deliverAll();                     // offers, answers, the envelope
//     bob.transcriptTexts(link.peerOfB());   // {"cześć"}
//     alice.advanceBy(5000);                 // the key-offer timer runs out
#ifndef CVHOST_LINK_H
#define CVHOST_LINK_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cvhost/host.h"
#include "cvhost/records.h"

namespace cvhost {

// Direction of travel on the link: aToB carries what host A sent.
enum class Direction { aToB, bToA };

// A message on the wire, as the sender's protocol was handed it.
struct WireMessage {
    Message message;      // contact = the addressee on the sender's network
    uint64_t serial = 0;  // order of sending over both directions
};

// Joins two hosts. A send by A to contact `b.userName()` on any of A's
// networks is queued in aToB; likewise B to `a.userName()` in bToA. Sends to
// other contacts are not queued (Host::sent() still lists them). Delivery
// hands the message to the receiver with Host::receive, as coming from
// contact `<sender's userName>` on the receiver's first network, with the
// wire message's subject, text and time and flags 0x1 | 0x4.
//
// Nothing is delivered unless the test asks; the delivering calls return
// false (delivering nothing) when made from inside a call into either
// plug-in. The link takes over both hosts' send sinks and clears them when
// destroyed; it must not outlive the hosts.
class Link {
public:
    Link(Host& a, Host& b);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    Host& a() { return a_; }
    Host& b() { return b_; }
    // The contact under which each side knows the other.
    Contact peerOfA() const;  // B as seen by A
    Contact peerOfB() const;  // A as seen by B

    // ---- Inspecting the queue ------------------------------------------
    const std::deque<WireMessage>& queue(Direction d) const;
    size_t pending(Direction d) const { return queue(d).size(); }
    size_t pending() const { return pending(Direction::aToB) + pending(Direction::bToA); }
    // Texts (UTF-8) queued in a direction, first to last.
    std::vector<std::string> wireTexts(Direction d) const;
    // Every message ever queued in a direction, in order (even when later
    // dropped), for asserting what went over the wire.
    const std::vector<Message>& history(Direction d) const;

    // ---- Delivery --------------------------------------------------------
    // Delivers the first message of a direction; false when it is empty.
    bool deliverNext(Direction d);
    // Delivers the oldest queued message of either direction, repeatedly,
    // until both queues are empty or `limit` messages were delivered
    // (messages sent in reaction are delivered in the same loop). Returns the
    // number delivered; compare pending() with 0 to see it came to rest.
    size_t deliverAll(size_t limit = 1000);

    // ---- Tampering (std::out_of_range for a bad index) -------------------
    void drop(Direction d, size_t index = 0);
    void dropAll(Direction d);
    // Inserts a copy of the message right behind it.
    void duplicate(Direction d, size_t index = 0);
    void swap(Direction d, size_t i, size_t j);
    // Moves the message at `from` so that it stands at `to`.
    void move(Direction d, size_t from, size_t to);
    // Replaces the text of a queued message (UTF-8).
    void replaceText(Direction d, size_t index, std::string_view text);

private:
    std::deque<WireMessage>& queueRef(Direction d);
    void enqueue(Direction d, const Message& message);
    bool deliver(Direction d);

    Host& a_;
    Host& b_;
    std::deque<WireMessage> aToB_;
    std::deque<WireMessage> bToA_;
    std::vector<Message> historyAToB_;
    std::vector<Message> historyBToA_;
    uint64_t nextSerial_ = 1;
};

}  // namespace cvhost

#endif
