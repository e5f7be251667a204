// chatvault-demo: a scripted conversation between copies of chatvault-chat,
// run as separate processes on loopback, printed as a transcript.
//
// alice switches encryption on for bob, they write to each other, alice
// sends enough messages for her key pair to be renewed, bob leaves, and carol
// (who runs no plug-in) connects: alice's key offer goes unanswered and after
// five seconds her message goes out readable. The demo checks every step and
// exits 1 with the reason when one does not happen.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "terminal_text.h"

namespace {

using chat::ChildProcess;
using chat::countCharacters;
using chat::describeWire;
using chat::headOf;
using chat::Milliseconds;
using Clock = std::chrono::steady_clock;

// Every expected line must arrive within this time, and quit also waits this long for a messenger
// to end.
constexpr Milliseconds kStepTimeout(15000);
// The step after the bulk expects alice's next message to begin with a new key offer. This count
// must therefore reach the point at which her plug-in renews its key pair.
constexpr int kRenewalThreshold = 101;

// Thrown when an expected event does not happen; main catches it as std::exception and prints the
// reason with each user's last lines.
struct DemoFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A chat window line "sender: text", with a wire text in it cut as above.
std::string windowText(const std::string& line) {
    // Only the text after the first ": " is looked at. Lines without that separator, and texts
    // that are neither a key offer (DH1-) nor an envelope (B64-), come back unchanged.
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) {
        return line;
    }
    const std::string_view text = std::string_view(line).substr(colon + 2);
    if (!text.starts_with("DH1-") && !text.starts_with("B64-")) {
        return line;
    }
    return line.substr(0, colon + 2) + describeWire(text);
}

// The transcript state of one user. rendered only grows: renderUpTo advances it over the child's
// lines, whether they are shown or passed over.
struct User {
    std::string name;
    // Points at a ChildProcess owned by group_, which lives as long as the Demo.
    ChildProcess* process = nullptr;
    std::string peer;     // whom the wire lines go to
    size_t rendered = 0;  // lines already shown or passed over
    bool quiet = false;   // pass lines over instead of showing them
};

// Runs the script step by step. Each step types into a messenger and then expects line prefixes in
// a fixed order; any miss throws DemoFailure.
class Demo {
public:
    Demo(std::string chatProgram, std::vector<std::string> pluginArgs)
        : chatProgram_(std::move(chatProgram)), pluginArgs_(std::move(pluginArgs)) {}

    void run();
    void reportFailure(const std::string& why);

private:
    User& launch(const std::string& name, std::vector<std::string> args, bool plugin);
    void step(const std::string& title);
    void say(const std::string& text) { std::printf("%24s%s\n", "", text.c_str()); }
    void type(User& user, const std::string& line);
    std::string expect(User& user, const std::string& prefix, Milliseconds timeout = kStepTimeout);
    void renderUpTo(User& user, size_t lastIndex);
    void renderLine(const User& user, const std::string& line);
    void showRow(const std::string& who, const std::string& kind, const std::string& text);
    std::vector<std::string> wireSent(const User& user, size_t from) const;
    void checkEncryptedOnly(const User& user, size_t from);
    void showWindows();
    void meet(User& listener, User& connector);
    void switchEncryptionOn(User& user);
    void quit(User& user);

    std::string chatProgram_;
    std::vector<std::string> pluginArgs_;
    chat::ProcessGroup group_;
    // Held through unique_ptr so that the User& references kept in run stay valid when later users
    // are added.
    std::vector<std::unique_ptr<User>> users_;
    int stepNumber_ = 0;
};

User& Demo::launch(const std::string& name, std::vector<std::string> args, bool plugin) {
    // --wire makes each messenger print its raw wire texts, which renderLine and wireSent read.
    std::vector<std::string> argv{chatProgram_, "--name", name, "--wire"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (plugin) {
        argv.insert(argv.end(), pluginArgs_.begin(), pluginArgs_.end());
    } else {
        argv.push_back("--no-plugin");
    }
    // The command shown replaces the program path with its bare name.
    std::string shown = "chatvault-chat";
    for (size_t i = 1; i < argv.size(); ++i) {
        shown += " " + argv[i];
    }
    showRow(name, "starts", shown);
    auto user = std::make_unique<User>();
    user->name = name;
    user->process = &group_.start(name, argv);
    users_.push_back(std::move(user));
    return *users_.back();
}

void Demo::step(const std::string& title) {
    std::printf("\n== %d. %s\n", ++stepNumber_, title.c_str());
}

void Demo::showRow(const std::string& who, const std::string& kind, const std::string& text) {
    // Arrows and Polish letters take more bytes than columns.
    const auto pad = [](const std::string& text, size_t width) {
        // Pads by characters, not bytes, and always leaves at least one space. For example, "alice
        // → bob" is 11 characters, so padding it to 15 adds 4 spaces, even though the arrow takes
        // several bytes.
        const size_t shown = countCharacters(text);
        return text + std::string(shown < width ? width - shown : 1, ' ');
    };
    std::printf("  %s%s%s\n", pad(who, 7).c_str(), pad(kind, 15).c_str(), text.c_str());
    // Flushed at once so the transcript keeps pace when stdout is a pipe.
    std::fflush(stdout);
}

void Demo::type(User& user, const std::string& line) {
    if (!user.quiet) {
        showRow(user.name, "types", line);
    }
    // Uses the default 10 s timeout of send.
    if (!group_.send(*user.process, line)) {
        throw DemoFailure(user.name + "'s messenger does not take input any more");
    }
}

// Renders every line up to the match, then returns the match. Lines before it that did not match
// are passed by the cursor and cannot be expected later.
std::string Demo::expect(User& user, const std::string& prefix, Milliseconds timeout) {
    const std::optional<size_t> index = group_.waitForPrefix(*user.process, prefix, timeout);
    if (!index) {
        // Tells a messenger that exited apart from one that only did not print in time.
        const bool ended = user.process->outputClosed();
        throw DemoFailure(user.name + "'s messenger " + (ended ? "ended" : "did not print") + " before showing \"" +
                          prefix + "\"");
    }
    renderUpTo(user, *index);
    return user.process->lines()[*index];
}

void Demo::renderUpTo(User& user, size_t lastIndex) {
    // Lines passed over while quiet still advance rendered, so they are never shown later.
    for (; user.rendered <= lastIndex; ++user.rendered) {
        if (!user.quiet) {
            renderLine(user, user.process->lines()[user.rendered]);
        }
    }
}

// One output line of a user's messenger, turned into a transcript row.
void Demo::renderLine(const User& user, const std::string& line) {
    // Splits "[tag] text". For example, "[chat bob] alice: hi" gives the tag "chat bob" and the
    // text "alice: hi".
    const size_t close = line.find("] ");
    if (!line.starts_with("[") || close == std::string::npos) {
        showRow(user.name, "prints", line);
        return;
    }
    const std::string tag = line.substr(1, close - 1);
    const std::string text = line.substr(close + 2);
    // An outgoing wire text is shown with its direction, which uses the peer that meet set.
    if (tag == "wire >") {
        showRow("wire", user.name + " → " + user.peer, describeWire(text));
    } else if (tag.starts_with("wire <")) {
        // The sender's line already showed it.
    } else if (tag.starts_with("chat ")) {
        // substr(5) drops "chat " and leaves the peer's name; the notice branch below drops 7
        // characters for "notice ".
        showRow(user.name, "window", "(chat with " + tag.substr(5) + ")  " + windowText(text));
    } else if (tag.starts_with("notice ")) {
        showRow(user.name, "window", "(chat with " + tag.substr(7) + ")  ** " + text + " **");
    } else if (tag.starts_with("button ")) {
        const std::string window = "the chat window with " + tag.substr(7);
        // A text that starts with "shown: " names the button now shown; any other text, such as
        // "gone", counts as the button being removed.
        showRow(user.name, "button", text.starts_with("shown: ")
                                         ? window + " now carries the button \"" + text.substr(7) + "\""
                                         : window + " lost its button");
    } else if (tag.starts_with("menu ")) {
        showRow(user.name, "menu", "contact menu of " + tag.substr(5) + ": " + text);
    } else {
        // Other tags, such as info, become the kind column as they are.
        showRow(user.name, tag, text);
    }
}

// Texts the user's messenger put on the wire, from line `from` on.
std::vector<std::string> Demo::wireSent(const User& user, size_t from) const {
    std::vector<std::string> out;
    const auto& lines = user.process->lines();
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].starts_with("[wire >] ")) {
            // 9 is the length of "[wire >] ".
            out.push_back(lines[i].substr(9));
        }
    }
    return out;
}

// Throws on the first wire text that is neither a key offer nor an envelope, counting from line
// `from`.
void Demo::checkEncryptedOnly(const User& user, size_t from) {
    for (const std::string& text : wireSent(user, from)) {
        if (!text.starts_with("DH1-") && !text.starts_with("B64-")) {
            throw DemoFailure(user.name + " sent readable text while encryption was on: " + text);
        }
    }
}

void Demo::run() {
    step("alice and bob start their messengers; bob connects to alice");
    User& alice = launch("alice", {"--listen", "0"}, true);
    const std::string listening = expect(alice, "[info] listening on ");
    const std::string port = listening.substr(listening.rfind(':') + 1);
    User& bob = launch("bob", {"--connect", port}, true);
    meet(alice, bob);

    step("alice switches encryption on for bob from the contact menu");
    switchEncryptionOn(alice);

    step("alice writes; the plug-ins first agree on a key over the chat itself");
    // Line counts taken before the first encrypted message, so that checkEncryptedOnly later
    // covers everything sent from here on.
    const size_t aliceEncryptedFrom = alice.process->lines().size();
    const size_t bobEncryptedFrom = bob.process->lines().size();
    type(alice, "Zażółć gęślą jaźń");
    // Kept so that the renewed offer can be compared with it.
    const std::string firstOffer = expect(alice, "[wire >] DH1-");
    expect(alice, "[info] the plug-in holds the message");
    // bob's own key offer in answer, kept for the same comparison.
    const std::string bobsFirstOffer = expect(bob, "[wire >] DH1-");
    expect(bob, "[button alice] shown: Rozmowa szyfrowana");
    expect(alice, "[wire >] B64-");
    expect(alice, "[chat bob] alice: Zażółć gęślą jaźń");
    expect(bob, "[chat alice] alice: Zażółć gęślą jaźń");

    step("bob answers, encrypted as well");
    type(bob, "Cześć Alice! Doszło całe, ąęćłńóśźż.");
    expect(bob, "[wire >] B64-");
    expect(bob, "[chat alice] bob: Cześć Alice! Doszło całe, ąęćłńóśźż.");
    expect(alice, "[chat bob] bob: Cześć Alice! Doszło całe, ąęćłńóśźż.");

    step("alice sends " + std::to_string(kRenewalThreshold) + " more messages, each an encrypted send");
    const size_t bulkFrom = alice.process->lines().size();
    // Quiet users pass the lines of the 101 messages over, so the transcript does not list each
    // one; summary rows follow below.
    alice.quiet = bob.quiet = true;
    for (int i = 1; i <= kRenewalThreshold; ++i) {
        type(alice, "Wiadomość nr " + std::to_string(i));
    }
    const std::string last = "Wiadomość nr " + std::to_string(kRenewalThreshold);
    // Only the last message is awaited; the cursor passes over the earlier ones.
    expect(alice, "[chat bob] alice: " + last);
    expect(bob, "[chat alice] alice: " + last);
    alice.quiet = bob.quiet = false;
    const std::vector<std::string> bulkWire = wireSent(alice, bulkFrom);
    size_t envelopes = 0;
    for (const std::string& text : bulkWire) {
        envelopes += text.starts_with("B64-");
    }
    // Every wire text in the bulk must be an envelope, one for each message. A key offer among
    // them would make the two counts differ, and a lost message would make the envelope count too
    // low.
    if (envelopes != static_cast<size_t>(kRenewalThreshold) || bulkWire.size() != envelopes) {
        throw DemoFailure("expected " + std::to_string(kRenewalThreshold) + " envelopes from alice, saw " +
                          std::to_string(envelopes) + " among " + std::to_string(bulkWire.size()) + " wire texts");
    }
    showRow("alice", "types", "Wiadomość nr 1 … " + last);
    showRow("wire", "alice → bob", std::to_string(envelopes) + " texts, every one an encrypted envelope:");
    showRow("", "", "first " + describeWire(bulkWire.front()));
    showRow("", "", "last  " + describeWire(bulkWire.back()));
    showRow("bob", "window", "(chat with alice)  alice: Wiadomość nr 1 … alice: " + last + ", all readable");

    step("alice's next message renews her key pair: a new key offer crosses the wire first");
    type(alice, "Nowy klucz, ta sama rozmowa.");
    const std::string newOffer = expect(alice, "[wire >] DH1-");
    // An offer equal to the first would mean the key pair was not renewed.
    if (newOffer == firstOffer) {
        throw DemoFailure("alice's renewed key offer repeats her first one");
    }
    say("(alice's new offer differs from her first one: a fresh key pair)");
    expect(alice, "[info] the plug-in holds the message");
    const std::string bobsAnswer = expect(bob, "[wire >] DH1-");
    // An unchanged answer from bob is allowed and only noted.
    if (bobsAnswer == bobsFirstOffer) {
        say("(bob answers with his unchanged public value; the secret is new all the same)");
    }
    expect(alice, "[wire >] B64-");
    expect(alice, "[chat bob] alice: Nowy klucz, ta sama rozmowa.");
    expect(bob, "[chat alice] alice: Nowy klucz, ta sama rozmowa.");
    type(bob, "Słyszę cię dalej.");
    expect(bob, "[wire >] B64-");
    expect(bob, "[chat alice] bob: Słyszę cię dalej.");
    expect(alice, "[chat bob] bob: Słyszę cię dalej.");
    // Covers everything from the first encrypted message to here, including both key exchanges.
    checkEncryptedOnly(alice, aliceEncryptedFrom);
    checkEncryptedOnly(bob, bobEncryptedFrom);
    say("(while encryption was on, only key offers and envelopes crossed the wire)");

    step("bob leaves; carol, whose messenger has no chatVault, connects to alice");
    quit(bob);
    expect(alice, "[info] bob is gone");
    // carol runs with --no-plugin, so key offers reach her window as plain text.
    User& carol = launch("carol", {"--connect", port}, false);
    meet(alice, carol);

    step("alice switches encryption on for carol and writes to her");
    switchEncryptionOn(alice);
    // Taken before typing, so the time measured includes sending the line.
    const auto typedAt = Clock::now();
    type(alice, "Carol, jesteś tam?");
    expect(alice, "[wire >] DH1-");
    expect(alice, "[info] the plug-in holds the message");
    // carol's messenger shows alice's key offer as an ordinary chat line.
    expect(carol, "[chat alice] alice: DH1-");
    say("(carol's messenger cannot answer a key offer; it shows it as a message)");

    step("no answer within 5 seconds: alice's plug-in gives up and sends the message readable");
    expect(alice, "[wire >] Carol, jesteś tam?");
    // Measured when alice's readable text appears on the wire.
    const double waited = std::chrono::duration<double>(Clock::now() - typedAt).count();
    expect(alice, "[notice carol] Negocjacja klucza nieudana");
    expect(alice, "[button carol] gone");
    char after[64];
    std::snprintf(after, sizeof after, "(the fallback came %.1f s after alice typed)", waited);
    say(after);
    // Accepts 4.5 to 10 s around the expected 5 s fallback.
    if (waited < 4.5 || waited > 10) {
        throw DemoFailure(std::string("the fallback did not come about 5 s after the message: ") + after);
    }
    expect(carol, "[chat alice] alice: Carol, jesteś tam?");
    type(carol, "Jestem! Bez szyfrowania, ale jestem.");
    expect(carol, "[wire >] Jestem!");
    expect(carol, "[chat alice] carol: Jestem!");
    expect(alice, "[chat carol] carol: Jestem! Bez szyfrowania, ale jestem.");

    step("alice and carol quit");
    quit(alice);
    quit(carol);
    showWindows();
}

// Sets both peers before waiting, so wire rows printed during the waits carry the right direction.
// The connector is checked first.
void Demo::meet(User& listener, User& connector) {
    listener.peer = connector.name;
    connector.peer = listener.name;
    expect(connector, "[info] chatting with " + listener.name);
    expect(listener, "[info] chatting with " + connector.name);
}

// Opens the contact menu, picks item 1, and expects the button to appear on the window with the
// user's peer.
void Demo::switchEncryptionOn(User& user) {
    type(user, "/menu");
    expect(user, "[menu " + user.peer + "] 1. Szyfruj");
    type(user, "/menu 1");
    expect(user, "[button " + user.peer + "] shown: Rozmowa szyfrowana");
}

void Demo::quit(User& user) {
    type(user, "/quit");
    // A timeout gives std::nullopt, which also differs from 0, so both a hang and a non-zero exit
    // fail here.
    if (group_.waitExit(*user.process, kStepTimeout) != 0) {
        throw DemoFailure(user.name + "'s messenger did not end cleanly");
    }
    // Shows whatever the messenger printed while it quit.
    renderUpTo(user, user.process->lines().size() - 1);
}

// Each chat window as its user saw it at the end, runs of numbered messages
// folded.
void Demo::showWindows() {
    std::printf("\n== The chat windows at the end\n");
    for (const auto& user : users_) {
        // std::map lists each user's windows in peer-name order.
        std::map<std::string, std::vector<std::string>> windows;
        for (const std::string& line : user->process->lines()) {
            for (const char* tag : {"[chat ", "[notice "}) {
                if (line.starts_with(tag)) {
                    const size_t close = line.find("] ");
                    const std::string peer = line.substr(std::string_view(tag).size(), close - std::string_view(tag).size());
                    const std::string text = line.substr(close + 2);
                    // tag[1] is 'n' only for "[notice ", which tells notices from chat lines.
                    windows[peer].push_back(tag[1] == 'n' ? "** " + text + " **" : windowText(text));
                }
            }
        }
        for (const auto& [peer, texts] : windows) {
            std::printf("\n  %s's chat with %s\n", user->name.c_str(), peer.c_str());
            for (size_t i = 0; i < texts.size(); ++i) {
                size_t run = i;
                // The run stretches over the following texts that hold a numbered bulk message.
                while (run + 1 < texts.size() && texts[run + 1].find(": Wiadomość nr ") != std::string::npos) {
                    ++run;
                }
                // Folds only runs of at least four texts (run - i > 2), counted from a numbered
                // text. For example, texts 10 to 110 print text 10, then "… 99 more …", then text
                // 110.
                if (texts[i].find(": Wiadomość nr ") != std::string::npos && run - i > 2) {
                    std::printf("  | %s\n  |   … %zu more …\n  | %s\n", texts[i].c_str(), run - i - 1,
                                texts[run].c_str());
                    i = run;
                } else {
                    std::printf("  | %s\n", texts[i].c_str());
                }
            }
        }
    }
}

void Demo::reportFailure(const std::string& why) {
    std::printf("\nDEMO FAILED: %s\n", why.c_str());
    for (const auto& user : users_) {
        const auto& lines = user->process->lines();
        std::printf("  last output of %s:\n", user->name.c_str());
        // Shows at most the last 8 lines of each user.
        for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) {
            std::printf("    %s\n", lines[i].c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // By default, the chat program next to the demo binary is used.
    std::string chatProgram = chat::programDirectory() + "/chatvault-chat";
    std::vector<std::string> pluginArgs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // --chat and --plugin each need a value; anything else, or a missing value, prints the
        // usage and exits with 2.
        if ((arg == "--chat" || arg == "--plugin") && i + 1 < argc) {
            if (arg == "--chat") {
                chatProgram = argv[++i];
            } else {
                // Handed only to the users launched with the plug-in.
                pluginArgs = {"--plugin", argv[++i]};
            }
        } else {
            std::fprintf(stderr, "usage: chatvault-demo [--chat PATH] [--plugin PATH]\n");
            return 2;
        }
    }
    Demo demo(chatProgram, pluginArgs);
    // Besides DemoFailure, this also catches the std::runtime_error that ChildProcess throws when
    // a pipe or fork fails.
    try {
        demo.run();
    } catch (const std::exception& e) {
        demo.reportFailure(e.what());
        return 1;
    }
    std::printf("\nDemo finished: everything happened as expected.\n");
    return 0;
}
