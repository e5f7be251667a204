/*
 * chatVault binary interface.
 *
 * This is the one header a messenger host includes to load chatVault. It pins
 * every record that crosses the boundary between the host and the plug-in,
 * byte for byte, for a 64-bit little-endian process. Usable from C (C11) and
 * C++.
 *
 * Conventions:
 *  - Text is UTF-16 (char16_t), zero-terminated; a null pointer means the
 *    field is absent.
 *  - Every record the plug-in builds is zero-filled first; fields not named
 *    for it, reserved or not, stay 0.
 *  - Strings inside a record the plug-in builds belong to the plug-in and are
 *    valid only for the duration of the call that carries the record. A host
 *    copies whatever it keeps (the timer id of a TimerRecord in particular).
 *  - Records handed into a plug-in callback are read during that callback only.
 */
#ifndef CHATVAULT_HOST_API_H
#define CHATVAULT_HOST_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
#define CV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#include <uchar.h>
#define CV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* E_INVALIDARG, sign-extended to the pointer-sized result. */
#define CV_E_INVALIDARG ((intptr_t)(int32_t)0x80070057u)

/* Message flag bits. */
#define CV_MSG_INCOMING 0x1u
#define CV_MSG_OUTGOING 0x2u
#define CV_MSG_CHAT 0x4u     /* required by both message hooks */
#define CV_MSG_SKIP10 0x10u  /* the before-send hook leaves such a message alone */
#define CV_MSG_SKIP40 0x40u  /* the before-send hook leaves such a message alone */
#define CV_MSG_NOTICE 0x400u /* local notice, set together with CV_MSG_CHAT */

/* AesKeyRequest.direction */
#define CV_AES_ENCRYPT 1u
#define CV_AES_DECRYPT 2u

/* Codes the plug-in tests in callback argument records. */
#define CV_PROTOCOL_EVENT_KIND_MESSAGE 5u
#define CV_PROTOCOL_EVENT_DETAIL_RECEIVED 1u
#define CV_MENU_SELECTOR_CONTACT 1u
#define CV_TIMER_EVENT_EXPIRED 3u
#define CV_STATUS_NO_MENU 7u

/* Every callback the plug-in hands to the host has this form. */
typedef intptr_t (*HostCallback)(uintptr_t wParam, intptr_t lParam, void* userData);

/* Puts a registered menu item into the menu being built; result not read. */
typedef intptr_t (*AddMenuItemFn)(void* menuContext, const char16_t* itemId);

typedef intptr_t (*CallServiceFn)(const char16_t* name, uintptr_t wParam, intptr_t lParam);
typedef intptr_t (*HookEventFn)(const char16_t* name, HostCallback callback, void* userData);
typedef intptr_t (*UnhookEventFn)(intptr_t hookHandle);

/*
 * The host's function table. The plug-in uses three slots; the others belong
 * to the host. The table only ever grows at its end.
 */
typedef struct HostFunctions {
    void* hostSlot00;
    void* hostSlot08;
    CallServiceFn callService; /* 0x10 */
    void* hostSlot18;
    void* hostSlot20;
    void* hostSlot28;
    void* hostSlot30;
    void* hostSlot38;
    HookEventFn hookEvent;     /* 0x40 */
    UnhookEventFn unhookEvent; /* 0x48 */
} HostFunctions;

/* Returned by queryPlugInfo; one constant instance for the library's life. */
typedef struct PluginInfo {
    uint32_t structSize; /* 128 */
    uint32_t reserved04;
    const char16_t* name;
    const char16_t* description;
    const char16_t* copyright;
    const char16_t* authorName;
    const char16_t* authorEmail;
    const char16_t* authorWeb;
    const char16_t* emptyText; /* "" - never null */
    uint32_t hostValues[5];    /* 1200, 0x20000, 0, 1, 4: the host's meaning */
    uint8_t reserved54[12];
    const char16_t* identifier;
    uint8_t reserved68[24];
} PluginInfo;

/* Names a contact. A contact is usable only with contactId and netClass. */
typedef struct ContactRecord {
    uint32_t structSize; /* 56 */
    uint32_t reserved04;
    uint64_t hostData08; /* not read by the plug-in; 0 in its copies */
    const char16_t* contactId;
    const char16_t* netClass;
    uint32_t netId; /* formatted as signed decimal */
    uint8_t hostData24[20];
} ContactRecord;

/* One chat message, incoming or outgoing, or a local notice. */
typedef struct MessageRecord {
    uint32_t structSize; /* 128 */
    uint32_t reserved04;
    ContactRecord contact; /* its own structSize is 0 in records the plug-in builds */
    const char16_t* subject;
    const char16_t* text;
    uint32_t flags;
    uint32_t reserved54;
    int64_t time; /* seconds since 1970-01-01 00:00 UTC */
    uint8_t reserved60[32];
} MessageRecord;

/* Registers ("HUB/Menu/Add") or removes ("HUB/Menu/Remove") a menu item. */
typedef struct MenuItemRecord {
    uint32_t structSize; /* 96 */
    uint32_t reserved04;
    const char16_t* itemId;
    const char16_t* menuId;
    const char16_t* caption; /* add only */
    uint8_t reserved20[24];
    HostCallback clickCallback; /* add only */
    uint8_t reserved40[32];
} MenuItemRecord;

/* Adds ("CCB/Add") or removes ("CCB/Del") the chat-window button. Exactly
 * one of contact and chatWindow is set. */
typedef struct ChatButtonRecord {
    uint32_t structSize; /* 96 */
    uint32_t reserved04;
    const ContactRecord* contact;
    void* chatWindow;
    void* module; /* add only */
    const char16_t* buttonId;
    uint8_t reserved28[24];
    const char16_t* buttonText; /* add only */
    const char16_t* iconId;     /* add only */
    uint32_t hostValue50;       /* 0 */
    uint32_t hostValue54;       /* 11 on add, 0 on remove */
    uint8_t reserved58[8];
} ChatButtonRecord;

/* Starts a timer ("HUB/Timer/Create"). The host copies the id. */
typedef struct TimerRecord {
    uint32_t structSize; /* 48 */
    uint32_t reserved04;
    const char16_t* timerId;
    uint32_t intervalMs;
    uint32_t reserved14;
    HostCallback callback;
    uint64_t hostValue20; /* 0 */
    uint32_t hostValue28; /* 1 */
    uint32_t reserved2C;
} TimerRecord;

/* One log line ("HUB/Log"). */
typedef struct LogRecord {
    uint32_t structSize; /* 40 */
    int32_t level;       /* -1 */
    const char16_t* source;
    const char16_t* line; /* at most 2047 code units */
    uint64_t hostValue18;
    uint64_t hostValue20;
} LogRecord;

/* Handed empty to a protocol's "PFStatusGet" service, which fills status. */
typedef struct StatusQueryRecord {
    uint32_t structSize; /* 64 */
    uint8_t reserved04[12];
    uint32_t status;
    uint8_t reserved14[44];
} StatusQueryRecord;

/* Asks "Crypto/ExpandAESKey" for a key handle (0 = failure). */
typedef struct AesKeyRequest {
    uint32_t structSize; /* 24 */
    uint32_t reserved04;
    const uint8_t* key; /* the first keyBits / 8 bytes are the key */
    uint32_t keyBits;   /* 256 */
    uint32_t direction; /* CV_AES_ENCRYPT or CV_AES_DECRYPT */
} AesKeyRequest;

/* Transforms a buffer in place ("Crypto/AESEncrypt", "Crypto/AESDecrypt");
 * result 0 = done. length is always a multiple of 16. */
typedef struct AesDataRequest {
    uint32_t structSize; /* 48 */
    uint32_t reserved04;
    uint8_t* data;
    uint32_t length;
    uint32_t reserved14;
    uint64_t hostValue18; /* 0 */
    uintptr_t key;        /* handle from "Crypto/ExpandAESKey" */
    uint32_t hostValue28; /* 2 */
    uint32_t reserved2C;
} AesDataRequest;

/* wParam of "HUB/OnProtocolEvent"; lParam is a MessageRecord when the two
 * codes are 5 and 1. */
typedef struct ProtocolEventInfo {
    uint8_t hostData00[20];
    uint32_t eventKind;   /* 0x14: 5 = message */
    uint32_t eventDetail; /* 0x18: 1 = received */
    uint32_t reserved1C;
} ProtocolEventInfo;

/* Inside a MenuRebuildEvent, and lParam of a menu click callback. */
typedef struct MenuCallInfo {
    uint8_t hostData00[32];
    uint32_t selector; /* 0x20: the plug-in acts only on 1 */
    uint32_t reserved24;
    const ContactRecord* contact; /* 0x28 */
} MenuCallInfo;

/* wParam of "HUB/OnMenuRebuild". */
typedef struct MenuRebuildEvent {
    uint8_t hostData00[8];
    const MenuCallInfo* callInfo; /* 0x08 */
    void* menuContext;            /* 0x10: handed back to addMenuItem */
    uint8_t hostData18[8];
    AddMenuItemFn addMenuItem; /* 0x20 */
} MenuRebuildEvent;

/* lParam of "Chat/OnCreate" (wParam is the contact's ContactRecord). */
typedef struct ChatCreatedInfo {
    uint8_t hostData00[32];
    void* chatWindow; /* 0x20 */
    uint32_t kind;    /* 0x28: the plug-in acts only on 1 */
    uint32_t reserved2C;
} ChatCreatedInfo;

/* wParam of a timer callback. */
typedef struct TimerEventInfo {
    uint8_t hostData00[8];
    const char16_t* timerId; /* 0x08 */
    uint32_t eventCode;      /* 0x10: 3 = the timer ran out */
    uint32_t reserved14;
} TimerEventInfo;

/* Exported by the plug-in, with C linkage. */
typedef const PluginInfo* (*QueryPlugInfoFn)(void);
typedef intptr_t (*PluginLoadFn)(intptr_t reserved, HostFunctions* host);
typedef intptr_t (*PluginUnloadFn)(void);

#define CV_EXPORT_QUERY_PLUG_INFO "queryPlugInfo"
#define CV_EXPORT_PLUGIN_LOAD "pluginLoad"
#define CV_EXPORT_PLUGIN_UNLOAD "pluginUnload"

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#define CV_CHECK(rec, field, off) CV_STATIC_ASSERT(offsetof(rec, field) == (off), #rec "." #field)
#define CV_SIZE(rec, size) CV_STATIC_ASSERT(sizeof(rec) == (size), "sizeof " #rec)

CV_CHECK(HostFunctions, callService, 0x10);
CV_CHECK(HostFunctions, hookEvent, 0x40);
CV_CHECK(HostFunctions, unhookEvent, 0x48);
CV_SIZE(HostFunctions, 0x50);

CV_CHECK(PluginInfo, structSize, 0x00);
CV_CHECK(PluginInfo, name, 0x08);
CV_CHECK(PluginInfo, description, 0x10);
CV_CHECK(PluginInfo, copyright, 0x18);
CV_CHECK(PluginInfo, authorName, 0x20);
CV_CHECK(PluginInfo, authorEmail, 0x28);
CV_CHECK(PluginInfo, authorWeb, 0x30);
CV_CHECK(PluginInfo, emptyText, 0x38);
CV_CHECK(PluginInfo, hostValues, 0x40);
CV_CHECK(PluginInfo, reserved54, 0x54);
CV_CHECK(PluginInfo, identifier, 0x60);
CV_CHECK(PluginInfo, reserved68, 0x68);
CV_SIZE(PluginInfo, 128);

CV_CHECK(ContactRecord, structSize, 0x00);
CV_CHECK(ContactRecord, hostData08, 0x08);
CV_CHECK(ContactRecord, contactId, 0x10);
CV_CHECK(ContactRecord, netClass, 0x18);
CV_CHECK(ContactRecord, netId, 0x20);
CV_CHECK(ContactRecord, hostData24, 0x24);
CV_SIZE(ContactRecord, 56);

CV_CHECK(MessageRecord, structSize, 0x00);
CV_CHECK(MessageRecord, contact, 0x08);
CV_STATIC_ASSERT(offsetof(MessageRecord, contact) + offsetof(ContactRecord, contactId) == 0x18, "MessageRecord contactId");
CV_STATIC_ASSERT(offsetof(MessageRecord, contact) + offsetof(ContactRecord, netClass) == 0x20, "MessageRecord netClass");
CV_STATIC_ASSERT(offsetof(MessageRecord, contact) + offsetof(ContactRecord, netId) == 0x28, "MessageRecord netId");
CV_CHECK(MessageRecord, subject, 0x40);
CV_CHECK(MessageRecord, text, 0x48);
CV_CHECK(MessageRecord, flags, 0x50);
CV_CHECK(MessageRecord, time, 0x58);
CV_CHECK(MessageRecord, reserved60, 0x60);
CV_SIZE(MessageRecord, 128);

CV_CHECK(MenuItemRecord, itemId, 0x08);
CV_CHECK(MenuItemRecord, menuId, 0x10);
CV_CHECK(MenuItemRecord, caption, 0x18);
CV_CHECK(MenuItemRecord, reserved20, 0x20);
CV_CHECK(MenuItemRecord, clickCallback, 0x38);
CV_CHECK(MenuItemRecord, reserved40, 0x40);
CV_SIZE(MenuItemRecord, 96);

CV_CHECK(ChatButtonRecord, contact, 0x08);
CV_CHECK(ChatButtonRecord, chatWindow, 0x10);
CV_CHECK(ChatButtonRecord, module, 0x18);
CV_CHECK(ChatButtonRecord, buttonId, 0x20);
CV_CHECK(ChatButtonRecord, buttonText, 0x40);
CV_CHECK(ChatButtonRecord, iconId, 0x48);
CV_CHECK(ChatButtonRecord, hostValue50, 0x50);
CV_CHECK(ChatButtonRecord, hostValue54, 0x54);
CV_CHECK(ChatButtonRecord, reserved58, 0x58);
CV_SIZE(ChatButtonRecord, 96);

CV_CHECK(TimerRecord, timerId, 0x08);
CV_CHECK(TimerRecord, intervalMs, 0x10);
CV_CHECK(TimerRecord, callback, 0x18);
CV_CHECK(TimerRecord, hostValue20, 0x20);
CV_CHECK(TimerRecord, hostValue28, 0x28);
CV_SIZE(TimerRecord, 48);

CV_CHECK(LogRecord, level, 0x04);
CV_CHECK(LogRecord, source, 0x08);
CV_CHECK(LogRecord, line, 0x10);
CV_CHECK(LogRecord, hostValue18, 0x18);
CV_CHECK(LogRecord, hostValue20, 0x20);
CV_SIZE(LogRecord, 40);

CV_CHECK(StatusQueryRecord, status, 0x10);
CV_SIZE(StatusQueryRecord, 64);

CV_CHECK(AesKeyRequest, key, 0x08);
CV_CHECK(AesKeyRequest, keyBits, 0x10);
CV_CHECK(AesKeyRequest, direction, 0x14);
CV_SIZE(AesKeyRequest, 24);

CV_CHECK(AesDataRequest, data, 0x08);
CV_CHECK(AesDataRequest, length, 0x10);
CV_CHECK(AesDataRequest, hostValue18, 0x18);
CV_CHECK(AesDataRequest, key, 0x20);
CV_CHECK(AesDataRequest, hostValue28, 0x28);
CV_SIZE(AesDataRequest, 48);

CV_CHECK(ProtocolEventInfo, eventKind, 0x14);
CV_CHECK(ProtocolEventInfo, eventDetail, 0x18);
CV_CHECK(MenuCallInfo, selector, 0x20);
CV_CHECK(MenuCallInfo, contact, 0x28);
CV_CHECK(MenuRebuildEvent, callInfo, 0x08);
CV_CHECK(MenuRebuildEvent, menuContext, 0x10);
CV_CHECK(MenuRebuildEvent, addMenuItem, 0x20);
CV_CHECK(ChatCreatedInfo, chatWindow, 0x20);
CV_CHECK(ChatCreatedInfo, kind, 0x28);
CV_CHECK(TimerEventInfo, timerId, 0x08);
CV_CHECK(TimerEventInfo, eventCode, 0x10);

#undef CV_CHECK
#undef CV_SIZE
#endif

#ifdef __cplusplus
}
#endif

#endif /* CHATVAULT_HOST_API_H */
