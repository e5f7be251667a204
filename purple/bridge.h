// The libpurple side of chatVault: a libpurple plug-in that loads the
// chatVault library and plays the messenger host for it on top of libpurple's
// signals and calls.
//
// What the library sees:
//  - "Chat/BeforeProcess" when a UI sends an IM ("sending-im-msg"); the text
//    is the plain text the user typed. When the library takes a message over
//    the original send is cancelled, and with it libpurple's own echo.
//  - "HUB/OnProtocolEvent" when an IM arrives ("receiving-im-msg"), with the
//    body unescaped; a message the library takes is dropped and the library
//    shows what it wants through "HUB/PFShowMessage".
//  - "HUB/OnMenuRebuild" for a buddy's extended menu
//    ("blist-node-extended-menu"), "Chat/OnCreate" for a new IM conversation.
//  - Contacts: netClass the protocol id ("prpl-jabber"), netId the account's
//    index in libpurple's account list, contactId the buddy's normalised name
//    (an XMPP name without its resource, so bob@host and bob@host/res are one
//    contact).
//  - Timers run on purple_timeout_add, "HUB/Log" goes to purple's debug log
//    (category "chatvault"), AES is cvhost::AesKeyStore, the same mode as the
//    test host's.
//  - The chat-window button "Rozmowa szyfrowana" becomes the conversation's
//    title suffix and a system line when it turns on or off.
//
// Protocol limits: a text the protocol cannot carry whole (over an XMPP
// server's stanza limit; a key offer or envelope longer than one IRC line) is
// refused at "PFMessageSend" with a system line in the conversation, never
// cut or sent in pieces.
//
// One bridge per process: libpurple loads a plug-in file once, and the
// host's function table has no context argument, so the table's functions
// reach the one live bridge. The library itself is loaded from a private copy
// (cvhost::PluginInstance), so it shares no state with any other copy.
#ifndef CVPURPLE_BRIDGE_H
#define CVPURPLE_BRIDGE_H

#include <glib.h>

#include "carriage.h"

#include <cstddef>
#include <string>
#include <string_view>

typedef struct _PurplePlugin PurplePlugin;

namespace cvpurple {

inline constexpr char kPluginId[] = "core-chatvault";
inline constexpr char kPrefRoot[] = "/plugins/core/chatvault";
// Path of libchatvault.so; empty: "chatvault/libchatvault.so" or
// "libchatvault.so" beside the bridge.
inline constexpr char kPrefLibrary[] = "/plugins/core/chatvault/library";
// The XMPP server's stanza size limit in bytes (prosody: 256 KiB).
inline constexpr char kPrefXmppStanzaLimit[] = "/plugins/core/chatvault/xmpp_stanza_limit";
inline constexpr int kDefaultXmppStanzaLimit = 256 * 1024;
// The plug-in's entry points, called from purple_init_plugin's info.
gboolean bridgeLoad(PurplePlugin* plugin);
gboolean bridgeUnload(PurplePlugin* plugin);

}  // namespace cvpurple

#endif
