// A randomized conversation between two users, each with the test build of
// the plug-in loaded in its own host, joined by a link that delivers, drops,
// duplicates, reorders and corrupts messages, or holds what one side sends,
// or both, for 5 to 120 s while the clocks run (a peer offline, answers held
// back past the key-offer timer), while sends, key expansion, encryption and
// decryption fail now and then, timers run out and a plug-in is unloaded and
// loaded again. An oracle that knows what each user typed checks every
// promise after every step:
//
//  - nothing typed into an encrypted chat reaches the wire readable, unless
//    the sender was shown "Negocjacja klucza nieudana" in the same step, and
//    that only in a session that never completed an agreement;
//  - every message the plug-in took over ends shown as sent on its side, or
//    reported by a log line, or is still legitimately held; held messages
//    are dropped unsent only when the user switches encryption off or the
//    plug-in is unloaded;
//  - a held queue is processed whole or not at all;
//  - offers end: the wire always comes to rest (within a bound that grows
//    with what is queued and held), sides that hold a key answer each other
//    at most three times in a row (once more for each answer that failed to
//    go out), a side offers at most once to heal unreadable envelopes until
//    an agreement or its key-offer timer, and offers again on a timer only
//    when one of its key-offer timers fired;
//  - an envelope that reaches a side holding a session is shown as typed, or
//    that side logs why it is not and shows a notice that it could not be
//    read;
//  - every agreement shows a verification code; one key gives one code on
//    both sides, different keys different codes;
//  - switching encryption off with held messages says how many were not
//    sent;
//  - after the network heals and one more message passes each way, both
//    sides hold the same key and every message taken over was sent or
//    reported;
//  - the chat button matches the menu; each plug-in holds at most two AES
//    key handles; after unload no key handle, timer or hook is left.
//
// Everything is seeded: the same seed replays the same schedule exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cvsim {

struct SimStats {
    size_t schedules = 0;
    size_t steps = 0;
    size_t typed = 0;           // messages typed by either user
    size_t taken = 0;           // ... of which the plug-in took over
    size_t shownAsSent = 0;     // echoed into the sender's chat
    size_t reported = 0;        // dropped with a log line
    size_t fallbackPlain = 0;   // went out readable behind the failure notice
    size_t discarded = 0;       // held when encryption was switched off or the plug-in unloaded
    size_t deliveries = 0;
    size_t envelopesReadable = 0;   // envelopes shown as typed by the receiver
    size_t envelopesReported = 0;   // envelopes the receiver could not show, with a log line
    size_t envelopesUndetectable = 0;  // wrong key or garbled, yet the decrypted block looked like text
    size_t envelopesUndetectableKey = 0;  // ... of them not garbled: sealed under another key
    size_t envelopesAnnounced = 0;  // ... reported ones with the notice that they could not be read
    size_t keyMismatchAtRest = 0;   // schedules that came to rest with two different keys (each one fails)
    size_t renewals = 0;            // offers sent on typing by a side that held a key (re-keying, or an answer retried)
    size_t healingOffers = 0;       // offers sent on receiving an envelope that could not be read
    size_t reoffers = 0;            // offers repeated on a key-offer timer for a peer that agreed before
    size_t codesCompared = 0;       // keys for which both sides showed a verification code
    size_t outages = 0;             // periods in which the link held one direction or both
    int longestOfferChain = 0;      // 0 = an offer nobody answered

    void add(const SimStats& other);
    std::string summary() const;
};

struct SimOutcome {
    bool passed = true;
    std::string failure;             // what went wrong, at which step
    std::vector<std::string> trace;  // one line per step
    SimStats stats;
};

// Runs the schedule of one seed. With `traceEveryStep`, trace lines are also
// printed as the schedule runs (for replaying a failing seed).
SimOutcome runSchedule(uint64_t seed, bool traceEveryStep = false);

} // namespace cvsim
