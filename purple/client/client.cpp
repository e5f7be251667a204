// chatvault-purple-client: a headless libpurple messenger for tests and the
// XMPP demo. It logs in one account, loads the chatVault bridge (unless told
// not to) and takes commands on standard input, one per line, like the
// terminal chat program:
//   text          sends text to the current peer, as a UI sends it (HTML)
//   //text        sends "/text"
//   /to JID       makes JID the current peer
//   /menu         the peer's buddy menu as the plug-ins built it, numbered
//   /menu N       picks item N
//   /status       the peer's presence and conversation title
//   /quit         leaves (so does the end of input)
// Output, one tagged line per event:
//   [info] ...                 the program's own news
//   [error] ...                something failed
//   [presence JID] online      a buddy's presence changed
//   [chat JID] who: text       a line of the conversation with JID
//   [notice JID] text          a system line of that conversation
//   [title JID] text           its title changed
//   [menu JID] 1. caption      buddy menu items
//   [stream > JID] text        message bodies in the XMPP stream (--stream)
//   [log] line                 chatVault's log (purple debug, "chatvault")
// The user directory (accounts, certificates) is --dir; nothing is written
// elsewhere when HOME points there too.
#include <purple.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "markup.h"
#include "terminal_text.h"

namespace {

// UI id passed to purple_core_init and used when the account is enabled.
constexpr char kUiId[] = "chatvault-client";
// Must equal the bridge's plug-in id so that purple_plugins_find_with_id finds it after probing.
constexpr char kBridgeId[] = "core-chatvault";

// Command-line settings filled by parse. Only account and dir are required, and the rest keep
// these defaults.
struct Options {
    std::string account;  // alice@localhost
    std::string password;
    std::string protocol = "prpl-jabber";
    std::string server = "127.0.0.1";
    int port = 5222;
    std::string dir;
    std::string bridge;   // the bridge's .so
    std::string library;  // libchatvault.so; empty: the bridge's default
    std::string cert;     // PEM to trust for the server
    std::string peer;
    bool plain = false;   // no TLS required
    bool stream = false;
};

// Process-wide state read by the libpurple callbacks, which carry no context of ours. account is
// set by main, loop is what /quit and end of input stop, and peer is the current contact kept as a
// bare name.
Options options;
PurpleAccount* account = nullptr;
GMainLoop* loop = nullptr;
std::string peer;
// Base for elapsedMs, set again in main just before login.
std::chrono::steady_clock::time_point started;

// Each tagged line is built whole and flushed at once, so a reader of a piped stdout gets complete
// lines.
void print(std::string_view tag, std::string_view text) {
    std::string line = "[" + std::string(tag) + "] " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Cuts at the first slash, so "bob@host/res" gives "bob@host". A name with no slash comes back
// whole.
std::string bare(std::string_view name) { return std::string(name.substr(0, name.find('/'))); }

long elapsedMs() {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

// ---- Event loop: libpurple on glib's main loop ----

struct InputClosure {
    // Pairs libpurple's input callback with its data. glib frees it with g_free when the watch is
    // removed.
    PurpleInputFunction function;
    gpointer data;
};

// Maps glib's conditions back to libpurple's. Hang-up and error wake both readers and writers, so
// the protocol code sees the failure on its next read or write. Returning TRUE keeps the watch
// until libpurple removes it by its id.
gboolean inputReady(GIOChannel* source, GIOCondition condition, gpointer data) {
    auto* closure = static_cast<InputClosure*>(data);
    int purpleCondition = 0;
    if (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)) {
        purpleCondition |= PURPLE_INPUT_READ;
    }
    if (condition & (G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL)) {
        purpleCondition |= PURPLE_INPUT_WRITE;
    }
    closure->function(closure->data, g_io_channel_unix_get_fd(source), static_cast<PurpleInputCondition>(purpleCondition));
    return TRUE;
}

// The returned glib source id is the handle libpurple later hands to g_source_remove to stop
// watching fd.
guint inputAdd(gint fd, PurpleInputCondition condition, PurpleInputFunction function, gpointer data) {
    auto* closure = g_new0(InputClosure, 1);
    closure->function = function;
    closure->data = data;
    int glibCondition = 0;
    if (condition & PURPLE_INPUT_READ) {
        glibCondition |= G_IO_IN | G_IO_HUP | G_IO_ERR;
    }
    if (condition & PURPLE_INPUT_WRITE) {
        glibCondition |= G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL;
    }
    GIOChannel* channel = g_io_channel_unix_new(fd);
    const guint id = g_io_add_watch_full(channel, G_PRIORITY_DEFAULT, static_cast<GIOCondition>(glibCondition),
                                         inputReady, closure, g_free);
    // The watch keeps its own reference to the channel, so dropping ours leaves the channel alive
    // until the source is removed.
    g_io_channel_unref(channel);
    return id;
}

// libpurple's event loop runs directly on glib's. Timeouts and input watches are both glib source
// ids, so g_source_remove serves as the remover for both.
PurpleEventLoopUiOps loopOps = {g_timeout_add, g_source_remove, inputAdd, g_source_remove, nullptr,
                                g_timeout_add_seconds, nullptr, nullptr, nullptr};

// ---- What libpurple shows ----

void debugPrint(PurpleDebugLevel, const char* category, const char* text) {
    // Trailing newlines are trimmed because print adds its own.
    std::string line = text != nullptr ? text : "";
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    // Lines in the bridge's "chatvault" category get the "log" tag, and every other category is
    // tagged "debug" plus its name.
    print(category != nullptr && std::strcmp(category, "chatvault") == 0 ? "log" : std::string("debug ") + category,
          chat::forTerminal(line));
}

// chatvault lines always pass. Other categories pass only when CHATVAULT_PURPLE_DEBUG is set, and
// then only at info level or above.
gboolean debugEnabled(PurpleDebugLevel level, const char* category) {
    if (category != nullptr && std::strcmp(category, "chatvault") == 0) {
        return TRUE;
    }
    return g_getenv("CHATVAULT_PURPLE_DEBUG") != nullptr && level >= PURPLE_DEBUG_INFO;
}

PurpleDebugUiOps debugOps = {debugPrint, debugEnabled, nullptr, nullptr, nullptr, nullptr};

// Every line libpurple writes into a conversation comes here. Its HTML body becomes plain terminal
// text, tagged with the peer's bare name.
void writeConversation(PurpleConversation* conv, const char* who, const char*, const char* message,
                       PurpleMessageFlags flags, time_t) {
    const std::string with = bare(purple_conversation_get_name(conv));
    const std::string text = chat::forTerminal(cvpurple::htmlToText(message != nullptr ? message : ""));
    // System and error lines are printed as notices. A sent line is credited to our bare account
    // name, and a received one to its sender, or to the peer when no sender is given.
    if (flags & (PURPLE_MESSAGE_SYSTEM | PURPLE_MESSAGE_ERROR)) {
        print("notice " + with, text);
    } else {
        const std::string sender = (flags & PURPLE_MESSAGE_SEND) ? bare(options.account) : bare(who != nullptr ? who : with);
        print("chat " + with, sender + ": " + text);
    }
}

// Only the write_conv slot is filled, and every other slot stays null.
PurpleConversationUiOps conversationOps = {nullptr, nullptr, nullptr, nullptr, writeConversation, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr};

void* requestAction(const char* title, const char* primary, const char*, int, PurpleAccount*, const char*,
                    PurpleConversation*, void*, size_t, va_list) {
    // Nobody answers: a question here would stall the test, so say so.
    print("error", std::string("libpurple asks and nobody answers: ") + (title ? title : "") + " / " +
                       (primary ? primary : ""));
    // Returning nullptr gives libpurple no request handle to wait on.
    return nullptr;
}

PurpleRequestUiOps requestOps = {nullptr, nullptr, requestAction, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr};

// A null reason prints as "?".
void reportDisconnect(PurpleConnection*, PurpleConnectionError, const char* text) {
    print("error", std::string("disconnected: ") + (text != nullptr ? text : "?"));
}

PurpleConnectionUiOps connectionOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, reportDisconnect, nullptr, nullptr, nullptr};

// Reached through coreOps's ui_init slot during purple_core_init, so these UI ops are in place
// before any account connects.
void uiInit() {
    purple_conversations_set_ui_ops(&conversationOps);
    purple_request_set_ui_ops(&requestOps);
    purple_connections_set_ui_ops(&connectionOps);
}

PurpleCoreUiOps coreOps = {nullptr, nullptr, uiInit, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- Signals ----

void signedOn(PurpleConnection*, gpointer) { print("info", "signed on in " + std::to_string(elapsedMs()) + " ms"); }

void buddyOnline(PurpleBuddy* buddy, gpointer) { print("presence " + bare(purple_buddy_get_name(buddy)), "online"); }

void buddyOffline(PurpleBuddy* buddy, gpointer) { print("presence " + bare(purple_buddy_get_name(buddy)), "offline"); }

// Only title changes are printed. The bridge shows encryption turning on or off through the title.
void conversationUpdated(PurpleConversation* conv, PurpleConvUpdateType type, gpointer) {
    if (type == PURPLE_CONV_UPDATE_TITLE) {
        print("title " + bare(purple_conversation_get_name(conv)), chat::forTerminal(purple_conversation_get_title(conv)));
    }
}

// Prints only the body of message stanzas, and skips other stanzas and messages without a body.
// Direction ">" names the addressee from "to", and "<" names the sender from "from".
void streamNode(xmlnode* node, const char* direction) {
    if (node == nullptr || node->name == nullptr || std::strcmp(node->name, "message") != 0) {
        return;
    }
    xmlnode* body = xmlnode_get_child(node, "body");
    if (body == nullptr) {
        return;
    }
    // xmlnode_get_data returns a newly allocated string, freed after printing.
    char* text = xmlnode_get_data(body);
    const char* other = xmlnode_get_attrib(node, *direction == '>' ? "to" : "from");
    print(std::string("stream ") + direction + " " + bare(other != nullptr ? other : "?"),
          chat::forTerminal(text != nullptr ? text : ""));
    g_free(text);
}

// Both handlers receive a pointer to the stanza pointer, and a null one is passed on as no stanza.
void streamSending(PurpleConnection*, xmlnode** packet, gpointer) { streamNode(packet ? *packet : nullptr, ">"); }

void streamReceiving(PurpleConnection*, xmlnode** packet, gpointer) { streamNode(packet ? *packet : nullptr, "<"); }

// ---- Commands ----

PurpleConversation* peerConversation() {
    // Reuses the open IM with the current peer or opens a new one, so repeated sends share one
    // conversation.
    PurpleConversation* conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, peer.c_str(), account);
    return conv != nullptr ? conv : purple_conversation_new(PURPLE_CONV_TYPE_IM, account, peer.c_str());
}

// Asks libpurple for the buddy's extended menu the way a UI does, so items added by plug-ins, the
// bridge's among them, appear. With no argument it lists them numbered from 1, and with a number
// it runs that item.
void menu(std::string_view argument) {
    PurpleBuddy* buddy = purple_find_buddy(account, peer.c_str());
    if (buddy == nullptr) {
        print("error", peer + " is not a buddy: no menu");
        return;
    }
    auto* node = reinterpret_cast<PurpleBlistNode*>(buddy);
    GList* items = purple_blist_node_get_extended_menu(node);
    std::vector<PurpleMenuAction*> actions;
    // Null entries are skipped, so the numbers count real actions only.
    for (GList* it = items; it != nullptr; it = it->next) {
        if (it->data != nullptr) {
            actions.push_back(static_cast<PurpleMenuAction*>(it->data));
        }
    }
    if (argument.empty()) {
        for (size_t i = 0; i < actions.size(); ++i) {
            print("menu " + peer, std::to_string(i + 1) + ". " + actions[i]->label);
        }
        if (actions.empty()) {
            print("menu " + peer, "(no items)");
        }
    } else {
        // atoi gives 0 for non-numeric text, and a negative number wraps to a huge size_t. The
        // range check rejects both. For example, "/menu 2" with three items runs actions[1].
        const size_t pick = static_cast<size_t>(std::atoi(std::string(argument).c_str()));
        if (pick < 1 || pick > actions.size()) {
            print("error", "the menu has no item " + std::string(argument));
        } else {
            print("menu " + peer, "picked " + std::to_string(pick) + ". " + actions[pick - 1]->label);
            using Action = void (*)(PurpleBlistNode*, gpointer);
            // The action's callback is stored in generic form. A buddy menu callback takes the
            // node and the item's data, so it is cast to that shape before the call.
            reinterpret_cast<Action>(actions[pick - 1]->callback)(node, actions[pick - 1]->data);
        }
    }
    // The list and every action are freed only after the chosen callback has returned, so its data
    // stays valid during the call.
    g_list_free_full(items, reinterpret_cast<GDestroyNotify>(purple_menu_action_free));
}

// A peer who is not on the buddy list reports offline. The title line appears only once a
// conversation with the peer exists.
void status() {
    PurpleBuddy* buddy = purple_find_buddy(account, peer.c_str());
    const bool online = buddy != nullptr && purple_presence_is_online(purple_buddy_get_presence(buddy));
    print("status " + peer, online ? "online" : "offline");
    if (PurpleConversation* conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, peer.c_str(), account)) {
        print("status " + peer, "title: " + chat::forTerminal(purple_conversation_get_title(conv)));
    }
}

// One input line is either a command or a text to send. A trailing carriage return is dropped so
// CRLF input works, and blank lines are ignored.
void onLine(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        return;
    }
    if (line[0] == '/' && !line.starts_with("//")) {
        const size_t space = line.find(' ');
        // "/menu 2" gives command "menu" and argument "2". "/status" has no space, so the command
        // is everything after the slash and the argument is empty.
        const std::string command = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "to") {
            // The peer is stored bare, so a JID with a resource names the same contact.
            peer = bare(argument);
        } else if (command == "menu") {
            menu(argument);
        } else if (command == "status") {
            status();
        } else if (command == "quit") {
            g_main_loop_quit(loop);
        } else {
            print("error", "unknown command /" + chat::forTerminal(command));
        }
        return;
    }
    if (line.starts_with("//")) {
        // Dropping one slash sends "//help" as the text "/help".
        line.erase(0, 1);
    }
    if (peer.empty()) {
        print("error", "no peer: /to JID first");
        return;
    }
    // What a UI hands libpurple: the typed text as HTML.
    purple_conv_im_send(PURPLE_CONV_IM(peerConversation()), cvpurple::textToHtml(line).c_str());
}

// Reads one line per wakeup, and a normal line keeps the watch. G_IO_STATUS_AGAIN waits for more
// input. End of file, an error or a missing line stops the main loop and removes the watch, which
// is how the end of input ends the program.
gboolean stdinReady(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus result = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (result == G_IO_STATUS_NORMAL && line != nullptr) {
        std::string text(line, length);
        g_free(line);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        onLine(std::move(text));
        return TRUE;
    }
    g_free(line);
    if (result == G_IO_STATUS_AGAIN) {
        return TRUE;
    }
    g_main_loop_quit(loop);
    return FALSE;
}

// ---- Start ----

bool parse(int argc, char** argv) {
    // Each option that takes a value consumes the next argument, and one at the very end gets an
    // empty string. An unknown option, or a missing account or directory, makes main exit with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--account") options.account = value();
        else if (arg == "--password") options.password = value();
        else if (arg == "--protocol") options.protocol = value();
        else if (arg == "--server") options.server = value();
        else if (arg == "--port") options.port = std::atoi(value().c_str());
        else if (arg == "--dir") options.dir = value();
        else if (arg == "--bridge") options.bridge = value();
        else if (arg == "--library") options.library = value();
        else if (arg == "--cert") options.cert = value();
        else if (arg == "--peer") options.peer = value();
        else if (arg == "--plain") options.plain = true;
        else if (arg == "--stream") options.stream = true;
        else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return false;
        }
    }
    if (options.account.empty() || options.dir.empty()) {
        std::fprintf(stderr,
                     "usage: chatvault-purple-client --account USER@HOST --password PW --dir DIR [--server ADDR]\n"
                     "  [--port N] [--protocol prpl-jabber] [--bridge FILE [--library FILE]] [--cert PEM]\n"
                     "  [--peer JID] [--plain] [--stream]\n");
        return false;
    }
    return true;
}

// The server's certificate, pre-trusted in libpurple's own store so that no
// prompt waits for an answer.
bool trustCertificate() {
    // With --cert, the PEM is copied into libpurple's tls_peers store under the --server name,
    // replacing any earlier file.
    if (options.cert.empty()) {
        return true;
    }
    const std::filesystem::path peers = std::filesystem::path(options.dir) / "certificates" / "x509" / "tls_peers";
    std::error_code error;
    // A failure here is not checked on its own. A directory that cannot be made makes the copy
    // below fail, and that error is reported.
    std::filesystem::create_directories(peers, error);
    std::filesystem::copy_file(options.cert, peers / options.server, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) {
        print("error", "cannot trust " + options.cert + ": " + error.message());
        return false;
    }
    return true;
}

// Probes the bridge's directory for plug-ins and loads the one with the bridge's id. Without
// --bridge the client runs plain libpurple and still succeeds.
bool loadBridge() {
    if (options.bridge.empty()) {
        print("info", "running without the chatVault bridge");
        return true;
    }
    purple_plugins_add_search_path(std::filesystem::path(options.bridge).parent_path().c_str());
    purple_plugins_probe(G_MODULE_SUFFIX);
    PurplePlugin* bridge = purple_plugins_find_with_id(kBridgeId);
    if (bridge == nullptr) {
        print("error", "no chatVault bridge in " + options.bridge);
        return false;
    }
    if (!options.library.empty()) {
        // Set before purple_plugin_load, so the path is in place when the bridge starts.
        purple_prefs_set_path("/plugins/core/chatvault/library", options.library.c_str());
    }
    if (!purple_plugin_load(bridge)) {
        print("error", "the chatVault bridge did not load");
        return false;
    }
    print("info", "chatVault bridge loaded");
    return true;
}

}  // namespace

// Order matters here. The certificate is placed before libpurple starts, UI ops are set before
// purple_core_init, and prefs are loaded before the bridge's library path is written. Signals are
// connected before the account is enabled, so the first sign-on and presence events are caught.
int main(int argc, char** argv) {
    if (!parse(argc, argv)) {
        return 2;
    }
    started = std::chrono::steady_clock::now();
    // The starting peer is kept bare, just as /to keeps it.
    peer = bare(options.peer);
    std::error_code error;
    std::filesystem::create_directories(options.dir, error);
    if (!trustCertificate()) {
        return 1;
    }
    loop = g_main_loop_new(nullptr, FALSE);
    purple_util_set_user_dir(options.dir.c_str());
    purple_debug_set_ui_ops(&debugOps);
    purple_core_set_ui_ops(&coreOps);
    purple_eventloop_set_ui_ops(&loopOps);
    if (!purple_core_init(kUiId)) {
        print("error", "libpurple did not start");
        return 1;
    }
    purple_set_blist(purple_blist_new());
    purple_blist_load();
    purple_prefs_load();
    if (!loadBridge()) {
        return 1;
    }

    // Any stable address serves as the handle for all signals, and the same handle disconnects
    // them at exit.
    void* handle = &options;
    purple_signal_connect(purple_connections_get_handle(), "signed-on", handle, PURPLE_CALLBACK(signedOn), nullptr);
    purple_signal_connect(purple_blist_get_handle(), "buddy-signed-on", handle, PURPLE_CALLBACK(buddyOnline), nullptr);
    purple_signal_connect(purple_blist_get_handle(), "buddy-signed-off", handle, PURPLE_CALLBACK(buddyOffline), nullptr);
    purple_signal_connect(purple_conversations_get_handle(), "conversation-updated", handle,
                          PURPLE_CALLBACK(conversationUpdated), nullptr);
    if (options.stream) {
        // Stanza tracing connects to the protocol plug-in's "jabber-" signals, and only when that
        // plug-in is found.
        if (PurplePlugin* prpl = purple_find_prpl(options.protocol.c_str())) {
            purple_signal_connect(prpl, "jabber-sending-xmlnode", handle, PURPLE_CALLBACK(streamSending), nullptr);
            purple_signal_connect(prpl, "jabber-receiving-xmlnode", handle, PURPLE_CALLBACK(streamReceiving), nullptr);
        }
    }

    // XMPP accounts get the resource "chatvault", while other protocols use the name as given.
    const std::string username = options.protocol == "prpl-jabber" ? options.account + "/chatvault" : options.account;
    account = purple_account_new(username.c_str(), options.protocol.c_str());
    purple_account_set_password(account, options.password.c_str());
    purple_account_set_remember_password(account, FALSE);
    purple_account_set_string(account, "connect_server", options.server.c_str());
    purple_account_set_int(account, "port", options.port);
    // --plain allows a connection without TLS and a plain password over it. Otherwise TLS is
    // required.
    purple_account_set_string(account, "connection_security", options.plain ? "opportunistic_tls" : "require_tls");
    purple_account_set_bool(account, "auth_plain_in_clear", options.plain ? TRUE : FALSE);
    purple_accounts_add(account);
    started = std::chrono::steady_clock::now();  // "signed on in" counts the login alone
    // Enabling the account for this UI and activating an available status starts the login, and
    // signedOn reports when it completes.
    purple_account_set_enabled(account, kUiId, TRUE);
    purple_savedstatus_activate(purple_savedstatus_new(nullptr, PURPLE_STATUS_AVAILABLE));

    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    // Hang-up and error on stdin also wake stdinReady, whose failed read then quits the loop.
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), stdinReady, nullptr);
    g_main_loop_run(loop);

    print("info", "bye");
    g_io_channel_unref(input);
    // Our handlers are disconnected before purple_core_quit, so none of them runs during shutdown.
    purple_signals_disconnect_by_handle(handle);
    purple_core_quit();
    g_main_loop_unref(loop);
    return 0;
}
