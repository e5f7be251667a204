// Two hosts joined by the test-controlled wire.
#include <gtest/gtest.h>

#include "cvhost/link.h"

namespace cvhost {
namespace {

// A protocol-event hook (user data: its host): answers every message with
// "re: <text>" through its host's protocol service, and tries to deliver from
// inside the call.
Link* echoLink = nullptr;
// Set by echo as soon as any nested deliverNext call reports a delivery; the third test clears it
// before use and expects it to stay false.
bool nestedDelivery = false;

intptr_t echo(uintptr_t, intptr_t lParam, void* userData) {
    Host* echoHost = static_cast<Host*>(userData);
    // lParam carries a pointer to the delivered MessageRecord, and the reply copies it, so
    // contact, subject and time stay as received and only text and flags change.
    const Message in = Message::fromRecord(reinterpret_cast<const MessageRecord*>(lParam));
    Message reply = in;
    reply.text = u"re: " + in.text.value_or(u"");
    reply.flags = CV_MSG_OUTGOING | CV_MSG_CHAT;
    const MessageRecord record = reply.record();
    echoHost->functions()->callService(echoHost->serviceName(u"PFMessageSend").c_str(),
                                       reinterpret_cast<uintptr_t>(&record), 0);
    // Because of ||, once a nested call has returned true no further nested calls are made; the
    // test expects every such call to return false while deliverAll is running.
    nestedDelivery = nestedDelivery || echoLink->deliverNext(Direction::bToA);
    return 1;
}

class LinkTest : public ::testing::Test {
protected:
    std::vector<std::string> texts(Direction d) { return link.wireTexts(d); }

    Host alice{"alice"};
    Host bob{"bob"};
    // Members are built in declaration order, so alice and bob exist before link is constructed
    // from them.
    Link link{alice, bob};
};

TEST_F(LinkTest, SendsToThePeerAreQueuedAndDeliveredFromTheSender) {
    const Contact bobSeenByAlice = link.peerOfA();
    const Contact aliceSeenByBob = link.peerOfB();
    EXPECT_EQ(bobSeenByAlice.contactId, u"bob");
    EXPECT_EQ(aliceSeenByBob.contactId, u"alice");

    alice.setMessageTime(1234);
    alice.userSend(bobSeenByAlice, "pierwsza", "temat");
    // A send to a contact that is not the peer is not queued on the wire, so only "pierwsza" shows
    // up there.
    alice.userSend(alice.contact("carol"), "not for bob");
    EXPECT_EQ(texts(Direction::aToB), std::vector<std::string>{"pierwsza"});
    EXPECT_EQ(link.pending(Direction::bToA), 0u);
    EXPECT_TRUE(bob.transcript(aliceSeenByBob).empty());

    // deliverNext returns true only when the queue had a message; the second call finds it empty.
    EXPECT_TRUE(link.deliverNext(Direction::aToB));
    EXPECT_FALSE(link.deliverNext(Direction::aToB));
    const std::vector<Message> shown = bob.transcript(aliceSeenByBob);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"pierwsza");
    EXPECT_EQ(shown[0].subject, u"temat");
    EXPECT_EQ(shown[0].flags, CV_MSG_INCOMING | CV_MSG_CHAT);
    EXPECT_EQ(shown[0].time, 1234);
    EXPECT_EQ(link.history(Direction::aToB).size(), 1u);
}

TEST_F(LinkTest, TheQueueCanBeDroppedDuplicatedAndReordered) {
    for (const char* text : {"1", "2", "3", "4"}) {
        alice.userSend(link.peerOfA(), text);
    }
    // Index 1 is duplicated in place, so 1,2,3,4 becomes 1,2,2,3,4; dropping index 0 and then
    // swapping 0 with 3 gives 4,2,3,2.
    link.duplicate(Direction::aToB, 1);
    EXPECT_EQ(texts(Direction::aToB), (std::vector<std::string>{"1", "2", "2", "3", "4"}));
    link.drop(Direction::aToB, 0);
    link.swap(Direction::aToB, 0, 3);
    EXPECT_EQ(texts(Direction::aToB), (std::vector<std::string>{"4", "2", "3", "2"}));
    // move takes the entry out and inserts it at the new index: moving 0 to 3 sends "4" to the
    // end, and moving 3 back to 1 gives 2,4,3,2.
    link.move(Direction::aToB, 0, 3);
    EXPECT_EQ(texts(Direction::aToB), (std::vector<std::string>{"2", "3", "2", "4"}));
    link.move(Direction::aToB, 3, 1);
    EXPECT_EQ(texts(Direction::aToB), (std::vector<std::string>{"2", "4", "3", "2"}));
    link.replaceText(Direction::aToB, 2, "B64-broken");
    // With four entries, index 4 is out of range, and the empty bToA queue has no index 0.
    EXPECT_THROW(link.drop(Direction::aToB, 4), std::out_of_range);
    EXPECT_THROW(link.move(Direction::bToA, 0, 0), std::out_of_range);

    EXPECT_EQ(link.deliverAll(), 4u);
    EXPECT_EQ(bob.transcriptTexts(link.peerOfB()), (std::vector<std::string>{"2", "4", "B64-broken", "2"}));
    EXPECT_EQ(link.history(Direction::aToB).size(), 4u);  // what was sent, not what was delivered
}

TEST_F(LinkTest, DeliverAllFollowsRepliesUpToItsLimitAndNeverNests) {
    echoLink = &link;
    nestedDelivery = false;
    bob.functions()->hookEvent(u"HUB/OnProtocolEvent", &echo, &bob);

    alice.userSend(link.peerOfA(), "a1");
    alice.userSend(link.peerOfA(), "a2");
    EXPECT_EQ(link.deliverAll(), 4u);  // a1, a2, then both replies, oldest first
    EXPECT_EQ(link.pending(), 0u);
    EXPECT_FALSE(nestedDelivery);
    EXPECT_EQ(alice.transcriptTexts(link.peerOfA()), (std::vector<std::string>{"a1", "a2", "re: a1", "re: a2"}));
    EXPECT_TRUE(bob.transcript(link.peerOfB()).empty());  // the hook took both

    // Alice echoing too makes an endless exchange: the limit ends it.
    alice.functions()->hookEvent(u"HUB/OnProtocolEvent", &echo, &alice);
    alice.userSend(link.peerOfA(), "loop");
    // Each delivery makes the receiving hook queue a reply, so after three deliveries one message
    // is still pending.
    EXPECT_EQ(link.deliverAll(3), 3u);
    EXPECT_EQ(link.pending(), 1u);
    echoLink = nullptr;
}

TEST_F(LinkTest, ASendFaultKeepsTheMessageOffTheWire) {
    alice.failNextSends(1, 2);
    alice.userSend(link.peerOfA(), "lost");
    alice.userSend(link.peerOfA(), "kept");
    EXPECT_EQ(texts(Direction::aToB), std::vector<std::string>{"kept"});
    // The faulted send reaches neither the wire nor alice's own transcript.
    EXPECT_EQ(alice.transcriptTexts(link.peerOfA()), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace cvhost
