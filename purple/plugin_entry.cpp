// libpurple's view of the bridge: the plug-in record, its preferences and
// the one exported symbol libpurple looks for.
#include <purple.h>

#include "bridge.h"

namespace {

// Builds the settings page libpurple shows for the plug-in, with one labelled entry for each of
// the two preferences.
PurplePluginPrefFrame* preferenceFrame(PurplePlugin*) {
    PurplePluginPrefFrame* frame = purple_plugin_pref_frame_new();
    purple_plugin_pref_frame_add(frame, purple_plugin_pref_new_with_name_and_label(
                                            cvpurple::kPrefLibrary, "chatVault library (empty: beside this plug-in)"));
    purple_plugin_pref_frame_add(frame, purple_plugin_pref_new_with_name_and_label(
                                            cvpurple::kPrefXmppStanzaLimit, "XMPP server's stanza limit (bytes)"));
    return frame;
}

// Only the preference-frame callback is set; the remaining UI hooks stay null.
PurplePluginUiInfo preferences = {preferenceFrame, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Fields are positional in the order of libpurple 2's PurplePluginInfo: magic, API version, type,
// then id, name, version, summary, description, author, the load and unload callbacks, and the
// preferences. const_cast is needed because the struct holds non-const char pointers.
PurplePluginInfo info = {
    PURPLE_PLUGIN_MAGIC,
    PURPLE_MAJOR_VERSION,
    PURPLE_MINOR_VERSION,
    PURPLE_PLUGIN_STANDARD,
    nullptr,
    0,
    nullptr,
    PURPLE_PRIORITY_DEFAULT,
    const_cast<char*>(cvpurple::kPluginId),
    const_cast<char*>("chatVault"),
    const_cast<char*>("1.0"),
    const_cast<char*>("End-to-end encrypted chat (AES, Diffie-Hellman)"),
    const_cast<char*>("Loads the chatVault library and lets it encrypt instant messages with contacts who run it "
                      "too. Switch it on per buddy from the buddy's menu (\"Szyfruj\")."),
    const_cast<char*>("chatVault developers"),
    nullptr,
    cvpurple::bridgeLoad,
    cvpurple::bridgeUnload,
    nullptr,
    nullptr,
    nullptr,
    &preferences,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// extern "C" with G_MODULE_EXPORT keeps the name unmangled and visible to the module loader.
extern "C" G_MODULE_EXPORT gboolean purple_init_plugin(PurplePlugin* plugin);

extern "C" G_MODULE_EXPORT gboolean purple_init_plugin(PurplePlugin* plugin) {
    // The value-less node is added ahead of the two valued preferences, all before registration.
    purple_prefs_add_none(cvpurple::kPrefRoot);
    purple_prefs_add_path(cvpurple::kPrefLibrary, "");
    purple_prefs_add_int(cvpurple::kPrefXmppStanzaLimit, cvpurple::kDefaultXmppStanzaLimit);
    // info must be attached before purple_plugin_register, which reads it.
    plugin->info = &info;
    return purple_plugin_register(plugin);
}
