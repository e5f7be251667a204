// chatvault-xmpp-scenario: chatVault in libpurple over a real XMPP server.
//
// Runs three headless libpurple clients as processes against a prosody
// server that is already listening (scripts/xmpp-server.sh starts it): alice
// and bob with the chatVault bridge, carol without. It prints what each one
// shows and what crossed the XMPP stream, checks every step, and exits 1 with
// the reason at the first one that does not happen. Used by the end-to-end
// test and by scripts/xmpp-demo.sh.
//
// Steps: encryption switched on from alice's buddy menu; key agreement; Polish
// text both ways, readable in the windows while only "DH1-"/"B64-" texts
// cross the server; HTML-special characters and a link exactly as typed; one
// echo per sent message; re-keying after 101 sends; a message of about 100 KB
// whole; one over the server's stanza limit refused with a line to the user
// (and the connection kept); the fallback against carol.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "terminal_text.h"

namespace {

using chat::ChildProcess;
using chat::Milliseconds;
using Clock = std::chrono::steady_clock;

// Default wait for expect; the 100 KB message and the fallback steps pass longer ones.
constexpr Milliseconds kStepTimeout(20000);
// Size of the numbered batch; showWindows also uses it to fold those lines into one summary.
constexpr int kRenewalSends = 101;

// Thrown at the first step that does not happen; main catches it, prints "FAILED:" with the reason
// and exits 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Filled from "--key value" pairs in main; every field is passed on as a command-line string, the
// port included.
struct Options {
    std::string client, bridge, library, cert, password, dir;
    std::string port;
};

struct User {
    std::string name;  // "alice"
    std::string jid;   // "alice@localhost"
    ChildProcess* process = nullptr;
    size_t shown = 0;  // output lines already rendered
    size_t stepStart = 0;  // first output line of the current step
    long signedOnMs = 0;
};

size_t countPrefix(const std::vector<std::string>& texts, std::string_view prefix) {
    size_t n = 0;
    for (const std::string& text : texts) {
        n += text.starts_with(prefix);
    }
    return n;
}

long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class Scenario {
public:
    // Nothing starts here; launch starts the clients once run begins.
    explicit Scenario(Options options) : options_(std::move(options)) {}
    void run();

private:
    // Starts one client process and keeps its User; the returned reference stays valid because
    // users_ holds pointers.
    User& launch(const std::string& name, const std::string& peer, bool bridge);
    void step(const std::string& title);
    void row(const std::string& who, const std::string& kind, const std::string& text);
    void type(User& user, const std::string& line, bool show = true);
    // show: render the client's lines up to the one found.
    std::string expect(User& user, const std::string& prefix, Milliseconds timeout = kStepTimeout, bool show = true);
    void render(User& user, size_t upTo);
    void renderAll();
    size_t count(const User& user, const std::string& line) const;
    // An empty peer selects the bodies exchanged with every peer.
    std::vector<std::string> streamBodies(const User& user, const std::string& direction,
                                          const std::string& peer = "") const;
    void checkServerView();
    void switchOn(User& user, const User& peer);
    void showWindows();

    // group_ runs the processes that each User's process pointer refers to; users_ lists users in
    // launch order, which renderAll and step follow.
    Options options_;
    chat::ProcessGroup group_;
    std::vector<std::unique_ptr<User>> users_;
    int stepNumber_ = 0;
};

// Every client gets its account, password, TLS certificate, its own directory under dir and one
// peer; "--stream" makes it print the XMPP message bodies that expect and checkServerView read.
// Only bridged clients get the bridge and library paths.
User& Scenario::launch(const std::string& name, const std::string& peer, bool bridge) {
    auto user = std::make_unique<User>();
    user->name = name;
    user->jid = name + "@localhost";
    std::vector<std::string> argv{options_.client, "--account", user->jid, "--password", options_.password,
                                  "--port", options_.port, "--cert", options_.cert, "--dir", options_.dir + "/" + name,
                                  "--peer", peer + "@localhost", "--stream"};
    if (bridge) {
        argv.insert(argv.end(), {"--bridge", options_.bridge, "--library", options_.library});
    }
    row(name, "starts", std::string("a libpurple client ") + (bridge ? "with the chatVault bridge" : "without chatVault"));
    user->process = &group_.start(name, argv);
    // Held by unique_ptr so a User's address survives later pushes that grow the vector.
    users_.push_back(std::move(user));
    return *users_.back();
}

void Scenario::row(const std::string& who, const std::string& kind, const std::string& text) {
    // Pads by counted characters rather than bytes so rows holding Polish letters or "→" line up;
    // "alice" gets 2 spaces to fill 7, and a value already as wide gets one space.
    const auto pad = [](const std::string& s, size_t width) {
        const size_t shown = chat::countCharacters(s);
        return s + std::string(shown < width ? width - shown : 1, ' ');
    };
    std::printf("  %s%s%s\n", pad(who, 7).c_str(), pad(kind, 16).c_str(), text.c_str());
    std::fflush(stdout);
}

void Scenario::type(User& user, const std::string& line, bool show) {
    if (show) {
        // Lines over 80 bytes are shown as their first 60 characters and a character count, as
        // with the 100 KB message.
        row(user.name, "types", line.size() > 80 ? std::string(chat::headOf(line, 60)) + "… (" +
                                                       std::to_string(chat::countCharacters(line)) + " characters)"
                                                 : line);
    }
    // A failed send means the client no longer reads input, which ends the scenario.
    if (!group_.send(*user.process, line)) {
        throw Failure(user.name + "'s client does not take input any more");
    }
}

void Scenario::step(const std::string& title) {
    // Pending output is printed first so the previous step's lines appear above the new heading.
    renderAll();
    std::printf("\n== %d. %s\n", ++stepNumber_, title.c_str());
    for (auto& user : users_) {
        // From here on expect searches only output produced after this point in any client.
        user->stepStart = user->process->lines().size();
    }
}

// Waits for a line starting with prefix, printed since the step began (the
// clients run at once: the order of lines between them is not fixed).
std::string Scenario::expect(User& user, const std::string& prefix, Milliseconds timeout, bool show) {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::optional<size_t> index;
    // scanned persists across pumps, so each line is examined once; stepStart is not moved by a
    // match, so a second expect with the same prefix in one step finds the same line again.
    for (size_t scanned = user.stepStart;;) {
        // Fetched again on each pass because pumping may add lines.
        const std::vector<std::string>& lines = user.process->lines();
        for (; scanned < lines.size() && !index; ++scanned) {
            if (lines[scanned].starts_with(prefix)) {
                index = scanned;
            }
        }
        // Stops on a match, on the deadline, or once the client's output has closed and no more
        // can come.
        if (index || Clock::now() >= deadline || user.process->outputClosed()) {
            break;
        }
        group_.pump(Milliseconds(50));
    }
    if (!index) {
        // Everything received is printed before failing, so the transcript shows what did arrive.
        renderAll();
        throw Failure(user.name + "'s client " + (user.process->outputClosed() ? "ended" : "did not print") +
                      " a line starting \"" + prefix + "\"");
    }
    if (show) {
        // Output of this client is printed through the matched line, and no further.
        render(user, *index + 1);
    }
    return user.process->lines()[*index];
}

// A client's output lines as transcript rows: its windows, its stream.
void Scenario::render(User& user, size_t upTo) {
    for (; user.shown < upTo; ++user.shown) {
        const std::string& line = user.process->lines()[user.shown];
        const size_t close = line.find("] ");
        // Lines without a "[tag] " prefix are printed as they are.
        if (!line.starts_with("[") || close == std::string::npos) {
            row(user.name, "prints", line);
            continue;
        }
        const std::string tag = line.substr(1, close - 1);
        const std::string text = line.substr(close + 2);
        if (tag.starts_with("stream > ")) {
            // "stream > " is 9 characters; for "stream > bob@localhost" the column reads "alice →
            // bob".
            row("server", user.name + " → " + tag.substr(9, tag.find('@') - 9), chat::describeWire(text));
        } else if (tag.starts_with("chat ")) {
            const size_t colon = text.find(": ");
            const std::string said = colon == std::string::npos ? text : text.substr(colon + 2);
            // Key offers, envelopes and texts over 100 bytes in a chat line are replaced by
            // describeWire's summary; the "sender: " part stays.
            const std::string shown = said.starts_with("DH1-") || said.starts_with("B64-") || said.size() > 100
                                          ? text.substr(0, colon + 2) + chat::describeWire(said)
                                          : text;
            row(user.name, "window", "(with " + tag.substr(5) + ")  " + shown);
        } else if (tag.starts_with("notice ")) {
            row(user.name, "window", "(with " + tag.substr(7) + ")  ** " + text + " **");
        } else if (tag.starts_with("title ")) {
            row(user.name, "title", "(with " + tag.substr(6) + ")  " + text);
        } else if (tag.starts_with("menu ")) {
            row(user.name, "menu", text);
        } else if (tag == "error") {
            row(user.name, "ERROR", text);
        } else if (tag == "info" && text.starts_with("signed on")) {
            row(user.name, "signed on", text);
        }
        // stream <, presence, log and the rest stay in the raw output.
    }
}

void Scenario::renderAll() {
    for (auto& user : users_) {
        render(*user, user->process->lines().size());
    }
}

// Counts output lines equal to line as a whole, over everything the client printed, not just the
// current step.
size_t Scenario::count(const User& user, const std::string& line) const {
    size_t n = 0;
    for (const std::string& seen : user.process->lines()) {
        n += seen == line;
    }
    return n;
}

// Message bodies the user's client sent (">") or received ("<") in the XMPP
// stream, with everyone or with one peer.
std::vector<std::string> Scenario::streamBodies(const User& user, const std::string& direction,
                                                const std::string& peer) const {
    std::vector<std::string> bodies;
    // With peer "bob@localhost" the prefix is "[stream > bob@localhost"; the body is what follows
    // "] ".
    const std::string prefix = "[stream " + direction + " " + peer;
    for (const std::string& line : user.process->lines()) {
        if (line.starts_with(prefix)) {
            bodies.push_back(line.substr(line.find("] ") + 2));
        }
    }
    return bodies;
}

// Selects the conversation silently, opens its buddy menu, checks that entry 1 is "Szyfruj", picks
// it, and waits for the confirmation line.
void Scenario::switchOn(User& user, const User& peer) {
    type(user, "/to " + peer.jid, false);
    type(user, "/menu");
    expect(user, "[menu " + peer.jid + "] 1. Szyfruj");
    type(user, "/menu 1");
    expect(user, "[menu " + peer.jid + "] picked 1. Szyfruj");
}

// Between alice and bob, the server carried key offers and envelopes only.
void Scenario::checkServerView() {
    size_t offers = 0;
    size_t envelopes = 0;
    // Both directions are checked: what alice sent to bob and what bob sent to alice.
    for (const auto& [from, to] : {std::pair{"alice", "bob@localhost"}, std::pair{"bob", "alice@localhost"}}) {
        const auto user = std::find_if(users_.begin(), users_.end(), [&](const auto& u) { return u->name == from; });
        for (const std::string& body : streamBodies(**user, ">", to)) {
            if (body.starts_with("DH1-")) {
                ++offers;
            } else if (body.starts_with("B64-")) {
                ++envelopes;
            } else {
                throw Failure(std::string("the server saw a readable text from ") + from + ": " + body.substr(0, 80));
            }
        }
    }
    row("server", "saw", std::to_string(offers) + " key offers and " + std::to_string(envelopes) +
                             " envelopes between alice and bob, no readable text");
}

// Rebuilds each conversation from a client's whole output: chat lines as said and notices framed
// in "**". The map is keyed by peer JID, so conversations print in sorted order of that key.
void Scenario::showWindows() {
    std::printf("\n== The conversation windows at the end\n");
    for (const auto& user : users_) {
        std::map<std::string, std::vector<std::string>> windows;
        for (const std::string& line : user->process->lines()) {
            const size_t close = line.find("] ");
            if (close == std::string::npos) {
                continue;
            }
            const std::string tag = line.substr(1, close - 1);
            std::string text = line.substr(close + 2);
            if (tag.starts_with("chat ")) {
                const size_t colon = text.find(": ");
                const std::string said = text.substr(colon + 2);
                // The same shortening as render, so long texts and wire texts take one line here
                // too.
                if (said.size() > 100 || said.starts_with("DH1-") || said.starts_with("B64-")) {
                    text = text.substr(0, colon + 2) + chat::describeWire(said);
                }
                windows[tag.substr(5)].push_back(text);
            } else if (tag.starts_with("notice ")) {
                windows[tag.substr(7)].push_back("** " + text + " **");
            }
        }
        for (const auto& [with, lines] : windows) {
            std::printf("\n  %s's conversation with %s\n", user->name.c_str(), with.c_str());
            size_t numbered = 0;
            for (const std::string& line : lines) {
                // The 101 numbered messages in one line.
                if (line.find(": Wiadomość nr ") != std::string::npos) {
                    if (++numbered == 2) {
                        std::printf("  |   … %d more numbered messages …\n", kRenewalSends - 1);
                    }
                    if (numbered != 1) {
                        continue;
                    }
                }
                std::printf("  | %s\n", line.c_str());
            }
        }
    }
}

// Appends whole sentences while the total stays within utf8Bytes, then "Koniec.", so the result
// may pass utf8Bytes by up to 7 bytes.
std::string bigPolishText(size_t utf8Bytes) {
    const std::string sentence = "Zażółć gęślą jaźń, tekst długi jak rzeka. ";
    std::string out;
    while (out.size() + sentence.size() <= utf8Bytes) {
        out += sentence;
    }
    return out + "Koniec.";
}

// Runs the steps in order; each one types into clients and waits for the lines that prove it
// happened, so a later step relies on the state left by earlier ones.
void Scenario::run() {
    step("three libpurple clients log in over TLS: alice and bob with chatVault, carol without");
    const Clock::time_point start = Clock::now();
    User& alice = launch("alice", "bob", true);
    User& bob = launch("bob", "alice", true);
    User& carol = launch("carol", "alice", false);
    long loginMs = 0;
    // The clients start together but are waited for one after another; the largest elapsed time
    // marks when the last one had signed on.
    for (User* user : {&alice, &bob, &carol}) {
        expect(*user, "[info] signed on");
        loginMs = std::max(loginMs, msSince(start));
    }
    expect(alice, "[presence bob@localhost] online");
    expect(alice, "[presence carol@localhost] online");
    expect(bob, "[presence alice@localhost] online");
    row("", "", "all three online " + std::to_string(loginMs) + " ms after the clients started");

    step("alice switches encryption on for bob from bob's buddy menu");
    switchOn(alice, bob);

    step("alice writes; the bridges agree on a key over the server first");
    const std::string first = "Zażółć gęślą jaźń";
    type(alice, first);
    // Alice's key offer, bob's offer in reply, then alice's first envelope: the text leaves only
    // after key agreement.
    expect(alice, "[stream > bob@localhost] DH1-");
    expect(bob, "[stream > alice@localhost] DH1-");
    expect(alice, "[stream > bob@localhost] B64-");
    expect(alice, "[chat bob@localhost] alice@localhost: " + first);
    expect(bob, "[chat alice@localhost] alice@localhost: " + first);
    // Bob's window announces that the conversation is encrypted.
    expect(bob, "[notice alice@localhost] Rozmowa szyfrowana");

    step("bob answers; one message's round trip, timed");
    const std::string answer = "Cześć Alice! Doszło całe, ąęćłńóśźż.";
    Clock::time_point sent = Clock::now();
    type(bob, answer);
    expect(alice, "[chat bob@localhost] bob@localhost: " + answer);
    const long oneWay = msSince(sent);
    const std::string reply = "Odpowiedź wróciła.";
    sent = Clock::now();
    type(alice, reply);
    expect(bob, "[chat alice@localhost] alice@localhost: " + reply);
    // The sum of two one-way times, bob to alice and alice to bob, each measured from just before
    // typing until the text shows.
    const long roundTrip = oneWay + msSince(sent);
    row("", "", "bob → alice and back, encrypted: " + std::to_string(roundTrip) + " ms");

    step("text with HTML-special characters and a link arrives exactly as typed");
    const std::string special = "<b>Tom & \"Jerry\"</b> it's 3 < 4 > 2 & more: http://example.com/?a=1&b=<2>";
    type(alice, special);
    expect(bob, "[chat alice@localhost] alice@localhost: " + special);

    step("alice sends 101 more messages; after more than 100 sends her key pair is renewed");
    // Alice's key offers before the batch; the difference afterwards must be exactly one.
    const size_t offersBefore = countPrefix(streamBodies(alice, ">"), "DH1-");
    for (int i = 1; i <= kRenewalSends; ++i) {
        type(alice, "Wiadomość nr " + std::to_string(i), false);
    }
    row("alice", "types", "Wiadomość nr 1 … Wiadomość nr " + std::to_string(kRenewalSends));
    // The last numbered message arriving in bob's window and echoed in alice's marks the batch as
    // done; it is not printed line by line.
    expect(bob, "[chat alice@localhost] alice@localhost: Wiadomość nr " + std::to_string(kRenewalSends), kStepTimeout,
           false);
    expect(alice, "[chat bob@localhost] alice@localhost: Wiadomość nr " + std::to_string(kRenewalSends), kStepTimeout,
           false);
    // The batch is summed up, not shown line by line.
    for (User* user : {&alice, &bob}) {
        // Marks the batch's output as already shown, so no later render prints it.
        user->shown = user->process->lines().size();
    }
    const std::vector<std::string> sentBodies = streamBodies(alice, ">");
    const size_t renewals = countPrefix(sentBodies, "DH1-") - offersBefore;
    if (renewals != 1) {
        throw Failure("expected one new key offer from alice during the batch, saw " + std::to_string(renewals));
    }
    row("server", "alice → bob", std::to_string(kRenewalSends) + " envelopes and, after her 101st encrypted send, "
                                 "a new key offer: a fresh key pair");
    row("bob", "window", "Wiadomość nr 1 … Wiadomość nr " + std::to_string(kRenewalSends) + ", all readable");
    type(alice, "Nowy klucz, ta sama rozmowa.");
    expect(bob, "[chat alice@localhost] alice@localhost: Nowy klucz, ta sama rozmowa.");

    step("a message of about 100 KB arrives whole");
    const std::string big = bigPolishText(100 * 1000);
    type(alice, big);
    // Rendering and comparing about 100,000 bytes gets 30 s instead of the usual 20.
    expect(bob, "[chat alice@localhost] alice@localhost: " + big, Milliseconds(30000));
    row("bob", "window", "the whole text, " + std::to_string(big.size()) + " bytes of UTF-8");

    step("a message whose envelope would pass the server's stanza limit is refused, not lost silently");
    // 120,000 bytes that need no escaping; the refusal must show as a notice in alice's window,
    // and the next message reaching bob shows the connection was kept.
    type(alice, std::string(120000, 'x'));
    expect(alice, "[notice bob@localhost] Wiadomość nie została wysłana");
    type(alice, "Po odmowie połączenie trwa.");
    expect(bob, "[chat alice@localhost] alice@localhost: Po odmowie połączenie trwa.");

    step("alice switches encryption on for carol, who has no chatVault");
    switchOn(alice, carol);
    const Clock::time_point typed = Clock::now();
    type(alice, "Carol, jesteś tam?");
    // Carol has no bridge, so the key offer reaches her window as an ordinary message starting
    // "DH1-".
    expect(carol, "[chat alice@localhost] alice@localhost: DH1-");
    row("", "", "(carol's client shows the key offer as a message: it cannot answer it)");

    step("no answer within 5 s: alice's message goes to carol readable");
    // Up to 15 s for the key-agreement failure notice; then the same text must arrive at carol
    // readable.
    expect(alice, "[notice carol@localhost] Negocjacja klucza nieudana", Milliseconds(15000));
    expect(carol, "[chat alice@localhost] alice@localhost: Carol, jesteś tam?");
    row("", "", "(the fallback came " + std::to_string(msSince(typed)) + " ms after alice typed)");

    step("what the server carried between alice and bob");
    // All output is printed before the checks so the transcript is complete if one fails.
    renderAll();
    checkServerView();
    for (const std::string& text : {first, answer, special}) {
        // An own message may appear at most once in alice's window; bob's answer must appear
        // exactly once.
        if (count(alice, "[chat bob@localhost] alice@localhost: " + text) > 1) {
            throw Failure("alice's window shows her message twice: " + text);
        }
    }
    if (count(alice, "[chat bob@localhost] bob@localhost: " + answer) != 1) {
        throw Failure("alice's window does not show bob's answer exactly once");
    }
    row("", "", "each sent message shows once in its sender's window");

    for (User* user : {&alice, &bob, &carol}) {
        type(*user, "/quit", false);
    }
    for (User* user : {&alice, &bob, &carol}) {
        // An empty optional, a client still running after 10 s, also differs from 0 and fails.
        const std::optional<int> status = group_.waitExit(*user->process, Milliseconds(10000));
        if (status != 0) {
            throw Failure(user->name + "'s client did not end cleanly");
        }
    }
    // Runs after every client has exited, so each window is built from all of its output.
    showWindows();
    std::printf("\nTimings: login of three clients %ld ms, encrypted round trip %ld ms, whole scenario %ld ms.\n",
                loginMs, roundTrip, msSince(start));
}

}  // namespace

// Arguments are read as key and value pairs; unknown keys and a trailing unpaired argument are
// ignored. Only client, port and dir are checked, and a missing one exits with status 2.
int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--client") options.client = value;
        else if (key == "--bridge") options.bridge = value;
        else if (key == "--library") options.library = value;
        else if (key == "--cert") options.cert = value;
        else if (key == "--password") options.password = value;
        else if (key == "--port") options.port = value;
        else if (key == "--dir") options.dir = value;
    }
    if (options.client.empty() || options.port.empty() || options.dir.empty()) {
        std::fprintf(stderr, "usage: chatvault-xmpp-scenario --client FILE --bridge FILE --library FILE --cert PEM "
                             "--password PW --port N --dir DIR\n");
        return 2;
    }
    Scenario scenario(options);
    try {
        scenario.run();
    } catch (const std::exception& e) {
        std::printf("\nFAILED: %s\n", e.what());
        return 1;
    }
    std::printf("\nEverything happened as expected.\n");
    return 0;
}
