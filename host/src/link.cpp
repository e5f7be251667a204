/*
 * Joins two hosts as two users on one simulated wire. Each host's send sink queues messages
 * addressed to the other host's user name in a per-direction queue, tagged with a serial from one
 * shared counter, and keeps a history of what was sent. Tests may drop, duplicate, swap, move or
 * rewrite queued messages before deliver hands them to the receiving host as incoming messages.
 * Both hosts are held by reference and must outlive the link.
 */
#include "cvhost/link.h"

#include <stdexcept>
#include <utility>

namespace cvhost {

Link::Link(Host& a, Host& b) : a_(a), b_(b) {
    const std::u16string nameOfB = toUtf16(b.userName());
    const std::u16string nameOfA = toUtf16(a.userName());
    // Only a message whose contact id is the peer's user name is queued; the sink captures this,
    // so the destructor detaches both sinks.
    a_.setSendSink([this, nameOfB](const Message& message) {
        if (message.contact.contactId == nameOfB) {
            enqueue(Direction::aToB, message);
        }
    });
    b_.setSendSink([this, nameOfA](const Message& message) {
        if (message.contact.contactId == nameOfA) {
            enqueue(Direction::bToA, message);
        }
    });
}

Link::~Link() {
    a_.setSendSink(nullptr);
    b_.setSendSink(nullptr);
}

Contact Link::peerOfA() const { return a_.contact(b_.userName()); }

Contact Link::peerOfB() const { return b_.contact(a_.userName()); }

const std::deque<WireMessage>& Link::queue(Direction d) const { return d == Direction::aToB ? aToB_ : bToA_; }

std::deque<WireMessage>& Link::queueRef(Direction d) { return d == Direction::aToB ? aToB_ : bToA_; }

const std::vector<Message>& Link::history(Direction d) const {
    return d == Direction::aToB ? historyAToB_ : historyBToA_;
}

std::vector<std::string> Link::wireTexts(Direction d) const {
    std::vector<std::string> out;
    for (const WireMessage& wire : queue(d)) {
        out.push_back(wire.message.textUtf8());
    }
    return out;
}

void Link::enqueue(Direction d, const Message& message) {
    queueRef(d).push_back(WireMessage{message, nextSerial_++});
    (d == Direction::aToB ? historyAToB_ : historyBToA_).push_back(message);
}

bool Link::deliver(Direction d) {
    std::deque<WireMessage>& q = queueRef(d);
    // Refused while either host is inside a plug-in call, so delivery never reenters the plug-in.
    if (q.empty() || a_.insidePluginCall() || b_.insidePluginCall()) {
        return false;
    }
    WireMessage wire = std::move(q.front());
    q.pop_front();
    Host& receiver = d == Direction::aToB ? b_ : a_;
    Message incoming;
    // The message is rebuilt from the receiver's side: its contact for the sender, fixed incoming
    // chat flags and the sender's time; the receiver's outcome is not returned.
    incoming.contact = d == Direction::aToB ? peerOfB() : peerOfA();
    incoming.subject = std::move(wire.message.subject);
    incoming.text = std::move(wire.message.text);
    incoming.flags = CV_MSG_INCOMING | CV_MSG_CHAT;
    incoming.time = wire.message.time;
    receiver.receive(incoming);
    return true;
}

bool Link::deliverNext(Direction d) { return deliver(d); }

size_t Link::deliverAll(size_t limit) {
    size_t delivered = 0;
    while (delivered < limit && pending() > 0) {
        // The oldest message over both directions goes first, as on one wire.
        Direction d = Direction::aToB;
        // Example: aToB holds serials 3 and 5, bToA holds 4, so delivery order is 3, 4, 5.
        if (aToB_.empty() || (!bToA_.empty() && bToA_.front().serial < aToB_.front().serial)) {
            d = Direction::bToA;
        }
        // A refused delivery stops the loop, so the count may fall short of the limit.
        if (!deliver(d)) {
            break;
        }
        ++delivered;
    }
    return delivered;
}

namespace {

void checkIndex(const std::deque<WireMessage>& q, size_t index) {
    if (index >= q.size()) {
        throw std::out_of_range("no message " + std::to_string(index) + " on the link (" + std::to_string(q.size()) +
                                " queued)");
    }
}

}  // namespace

void Link::drop(Direction d, size_t index) {
    std::deque<WireMessage>& q = queueRef(d);
    checkIndex(q, index);
    q.erase(q.begin() + static_cast<ptrdiff_t>(index));
}

void Link::dropAll(Direction d) { queueRef(d).clear(); }

void Link::duplicate(Direction d, size_t index) {
    std::deque<WireMessage>& q = queueRef(d);
    checkIndex(q, index);
    // The copy keeps its serial, so both sit at the same point in the interleaving order.
    WireMessage copy = q[index];
    q.insert(q.begin() + static_cast<ptrdiff_t>(index) + 1, std::move(copy));
}

void Link::swap(Direction d, size_t i, size_t j) {
    std::deque<WireMessage>& q = queueRef(d);
    checkIndex(q, i);
    checkIndex(q, j);
    // Only messages trade places; serials stay with their positions.
    std::swap(q[i].message, q[j].message);
}

void Link::move(Direction d, size_t from, size_t to) {
    std::deque<WireMessage>& q = queueRef(d);
    checkIndex(q, from);
    checkIndex(q, to);
    // Places keep their sending order, so deliverAll still interleaves the
    // two directions by position.
    Message moving = std::move(q[from].message);
    for (; from < to; ++from) {
        q[from].message = std::move(q[from + 1].message);
    }
    for (; from > to; --from) {
        q[from].message = std::move(q[from - 1].message);
    }
    q[to].message = std::move(moving);
}

void Link::replaceText(Direction d, size_t index, std::string_view text) {
    std::deque<WireMessage>& q = queueRef(d);
    checkIndex(q, index);
    // Edits change only the queue; the history keeps the text as sent.
    q[index].message.text = toUtf16(text);
}

}  // namespace cvhost
