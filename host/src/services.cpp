// The services the plug-in reaches through callService, hookEvent,
// unhookEvent and a menu's addMenuItem. Each call is recorded with copies of
// what its record held when handed in; none of them trusts a pointer beyond
// "null or valid".
#include <algorithm>
#include <cstring>

#include "aes_keys.h"
#include "cvhost/host.h"

#include "chatvault/host_services.h"

namespace cvhost {

namespace service = chatvault::service;
namespace {

// Copies the record wParam points to into the call and returns it, or null
// for a null wParam.
template <class Record>
Record* takeRecord(RecordedCall& call, uintptr_t wParam) {
    if (wParam == 0) {
        return nullptr;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(wParam);
    call.record.assign(bytes, bytes + sizeof(Record));
    return reinterpret_cast<Record*>(wParam);
}

void recordMessage(RecordedCall& call, const MessageRecord& record) {
    call.texts["contactId"] = copyText(record.contact.contactId);
    call.texts["netClass"] = copyText(record.contact.netClass);
    call.texts["subject"] = copyText(record.subject);
    call.texts["text"] = copyText(record.text);
    call.contact = Contact::fromRecord(&record.contact);
}

SecretBytes copySecret(const uint8_t* data, size_t length) {
    return data != nullptr ? SecretBytes(data, data + length) : SecretBytes();
}

bool isAesKeyBits(uint32_t bits) { return bits == 128 || bits == 192 || bits == 256; }

// Menu items and chat buttons are sets: adding an entry that matches an
// existing one replaces it, removing takes the first match.
template <class Entry, class Same>
void replaceOrAppend(std::vector<Entry>& list, Entry entry, Same same) {
    const auto it = std::find_if(list.begin(), list.end(), same);
    if (it != list.end()) {
        *it = std::move(entry);
    } else {
        list.push_back(std::move(entry));
    }
}

template <class Entry, class Same>
bool eraseFirst(std::vector<Entry>& list, Same same) {
    const auto it = std::find_if(list.begin(), list.end(), same);
    if (it == list.end()) {
        return false;
    }
    list.erase(it);
    return true;
}

// The menu item a MenuItemRecord describes, with the texts recorded.
MenuItem readMenuItem(RecordedCall& call, const MenuItemRecord& record) {
    MenuItem item{copyText(record.itemId), copyText(record.menuId), copyText(record.caption), record.clickCallback};
    call.texts["itemId"] = item.itemId;
    call.texts["menuId"] = item.menuId;
    call.texts["caption"] = item.caption;
    return item;
}

bool sameMenuItem(const MenuItem& a, const MenuItem& b) { return a.itemId == b.itemId && a.menuId == b.menuId; }

// The button a ChatButtonRecord describes, with the texts recorded.
ChatButton readButton(RecordedCall& call, const ChatButtonRecord& record) {
    ChatButton button;
    if (record.contact != nullptr) {
        call.contact = Contact::fromRecord(record.contact);
        call.texts["contact.contactId"] = call.contact->contactId;
        call.texts["contact.netClass"] = call.contact->netClass;
        button.contactKey = call.contact->key();
    }
    button.chatWindow = record.chatWindow;
    button.module = record.module;
    button.buttonId = call.texts["buttonId"] = copyText(record.buttonId);
    button.buttonText = call.texts["buttonText"] = copyText(record.buttonText);
    button.iconId = call.texts["iconId"] = copyText(record.iconId);
    return button;
}

bool sameButton(const ChatButton& a, const ChatButton& b) {
    return a.contactKey == b.contactKey && a.chatWindow == b.chatWindow && a.buttonId == b.buttonId;
}

}  // namespace

intptr_t Host::onCallService(const char16_t* name, uintptr_t wParam, intptr_t lParam) {
    RecordedCall call;
    call.kind = RecordedCall::Kind::service;
    call.name = copyText(name);
    call.wParam = wParam;
    call.lParam = lParam;
    try {
        Network* network = nullptr;
        const ServiceHandler handler = call.name ? findService(*call.name, &network) : nullptr;
        call.result = handler != nullptr ? (this->*handler)(call, wParam, network) : host_error::unknownService;
    } catch (...) {
        // Out of memory or a throwing sink: the plug-in gets an error, never
        // an exception through its frames.
        call.result = host_error::badRecord;
    }
    const intptr_t result = call.result;
    try {
        calls_.push_back(std::move(call));
    } catch (...) {
    }
    return result;
}

Host::ServiceHandler Host::findService(std::u16string_view name, Network** network) {
    struct Named {
        std::u16string_view name;
        ServiceHandler handler;
    };
    static constexpr Named fixed[] = {
        {service::kLog.name, &Host::serviceLog},
        {service::kShowMessage.name, &Host::serviceShowMessage},
        {service::kTimerCreate.name, &Host::serviceTimerCreate},
        {service::kTimerDestroy.name, &Host::serviceTimerDestroy},
        {service::kMenuAdd.name, &Host::serviceMenuAdd},
        {service::kMenuRemove.name, &Host::serviceMenuRemove},
        {service::kButtonAdd.name, &Host::serviceButtonAdd},
        {service::kButtonDel.name, &Host::serviceButtonDel},
        {service::kButtonClear.name, &Host::serviceButtonClear},
        {service::kExpandAesKey.name, &Host::serviceExpandKey},
        {service::kFreeAesKey.name, &Host::serviceFreeKey},
        {service::kAesEncrypt.name, &Host::serviceEncrypt},
        {service::kAesDecrypt.name, &Host::serviceDecrypt},
    };
    for (const Named& entry : fixed) {
        if (entry.name == name) {
            return entry.handler;
        }
    }
    for (Network& net : networks_) {
        if (name == joinNetPath(net.netClass, net.netId, service::kMessageSend.name)) {
            *network = &net;
            return &Host::serviceMessageSend;
        }
        if (name == joinNetPath(net.netClass, net.netId, service::kStatusGet.name)) {
            *network = &net;
            return &Host::serviceStatusGet;
        }
    }
    return nullptr;
}

intptr_t Host::serviceLog(RecordedCall& call, uintptr_t wParam, Network*) {
    const auto* record = takeRecord<LogRecord>(call, wParam);
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    call.texts["source"] = copyText(record->source);
    call.texts["line"] = copyText(record->line);
    log_.push_back(LogEntry{record->level, call.texts["source"], call.texts["line"]});
    return 0;
}

intptr_t Host::serviceShowMessage(RecordedCall& call, uintptr_t wParam, Network*) {
    const auto* record = takeRecord<MessageRecord>(call, wParam);
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    recordMessage(call, *record);
    show(Message::fromRecord(record));
    return 0;
}

intptr_t Host::serviceMessageSend(RecordedCall& call, uintptr_t wParam, Network*) {
    const auto* record = takeRecord<MessageRecord>(call, wParam);
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    recordMessage(call, *record);
    return sendMessage(Message::fromRecord(record), true);
}

intptr_t Host::serviceStatusGet(RecordedCall& call, uintptr_t wParam, Network* network) {
    auto* record = takeRecord<StatusQueryRecord>(call, wParam);
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    record->status = network->status;
    return 0;
}

intptr_t Host::serviceTimerCreate(RecordedCall& call, uintptr_t wParam, Network*) {
    const auto* record = takeRecord<TimerRecord>(call, wParam);
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    call.texts["timerId"] = copyText(record->timerId);
    if (record->timerId == nullptr || record->callback == nullptr) {
        return host_error::badRecord;
    }
    timers_.push_back(Timer{*call.texts["timerId"], record->intervalMs, record->callback,
                            nowMs_ + record->intervalMs, nextTimerSerial_++});
    return 0;
}

intptr_t Host::serviceTimerDestroy(RecordedCall& call, uintptr_t wParam, Network*) {
    const auto* id = reinterpret_cast<const char16_t*>(wParam);
    call.texts["timerId"] = copyText(id);
    if (id == nullptr) {
        return host_error::missingRecord;
    }
    // The timer whose callback is running is the one its own callback means;
    // otherwise the one with that id that is due first.
    auto chosen = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& timer) {
        return timer.serial == firingSerial_ && timer.id == *call.texts["timerId"];
    });
    if (chosen == timers_.end()) {
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->id == *call.texts["timerId"] &&
                (chosen == timers_.end() || std::pair(it->dueAt, it->serial) < std::pair(chosen->dueAt, chosen->serial))) {
                chosen = it;
            }
        }
    }
    if (chosen == timers_.end()) {
        return host_error::notFound;
    }
    timers_.erase(chosen);
    return 0;
}

intptr_t Host::serviceMenuAdd(RecordedCall& call, uintptr_t wParam, Network*) {
    const auto* record = takeRecord<MenuItemRecord>(call, wParam);
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    MenuItem item = readMenuItem(call, *record);
    if (!item.itemId) {
        return host_error::badRecord;
    }
    replaceOrAppend(menuItems_, item, [&](const MenuItem& existing) { return sameMenuItem(existing, item); });
    return 0;
}

intptr_t Host::serviceMenuRemove(RecordedCall& call, uintptr_t wParam, Network*) {
    const auto* record = takeRecord<MenuItemRecord>(call, wParam);
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    const MenuItem item = readMenuItem(call, *record);
    const bool removed = eraseFirst(menuItems_, [&](const MenuItem& existing) { return sameMenuItem(existing, item); });
    return removed ? 0 : host_error::notFound;
}

intptr_t Host::serviceButtonAdd(RecordedCall& call, uintptr_t wParam, Network*) {
    const auto* record = takeRecord<ChatButtonRecord>(call, wParam);
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    ChatButton button = readButton(call, *record);
    if (!button.contactKey && button.chatWindow == nullptr) {
        return host_error::badRecord;
    }
    replaceOrAppend(buttons_, button, [&](const ChatButton& existing) { return sameButton(existing, button); });
    return 0;
}

intptr_t Host::serviceButtonDel(RecordedCall& call, uintptr_t wParam, Network*) {
    const auto* record = takeRecord<ChatButtonRecord>(call, wParam);
    if (record == nullptr) {
        return host_error::missingRecord;
    }
    const ChatButton button = readButton(call, *record);
    if (buttonDelResult_) {
        return *buttonDelResult_;
    }
    return eraseFirst(buttons_, [&](const ChatButton& existing) { return sameButton(existing, button); }) ? 1 : 0;
}

intptr_t Host::serviceButtonClear(RecordedCall&, uintptr_t wParam, Network*) {
    std::erase_if(buttons_, [&](const ChatButton& button) { return button.module == reinterpret_cast<void*>(wParam); });
    return 0;
}

intptr_t Host::serviceExpandKey(RecordedCall& call, uintptr_t wParam, Network*) {
    const auto* request = takeRecord<AesKeyRequest>(call, wParam);
    if (request == nullptr) {
        return 0;
    }
    if (request->key != nullptr && isAesKeyBits(request->keyBits)) {
        call.aesKey = copySecret(request->key, request->keyBits / 8);
    }
    const bool validDirection = request->direction == CV_AES_ENCRYPT || request->direction == CV_AES_DECRYPT;
    if (failKeyExpansion_ || request->key == nullptr || request->keyBits != 256 || !validDirection) {
        return 0;
    }
    return static_cast<intptr_t>(aes_->add(request->key, request->direction));
}

intptr_t Host::serviceFreeKey(RecordedCall&, uintptr_t wParam, Network*) {
    return aes_->remove(wParam) ? 0 : host_error::notFound;
}

intptr_t Host::serviceEncrypt(RecordedCall& call, uintptr_t wParam, Network*) {
    return transformData(call, wParam, CV_AES_ENCRYPT);
}

intptr_t Host::serviceDecrypt(RecordedCall& call, uintptr_t wParam, Network*) {
    return transformData(call, wParam, CV_AES_DECRYPT);
}

intptr_t Host::transformData(RecordedCall& call, uintptr_t wParam, uint32_t direction) {
    const auto* request = takeRecord<AesDataRequest>(call, wParam);
    if (request == nullptr) {
        return host_error::missingRecord;
    }
    const AesKey* key = aes_->find(request->key);
    if (key != nullptr) {
        call.aesKey.assign(key->bytes.begin(), key->bytes.end());
    }
    call.dataBefore = copySecret(request->data, request->length);
    const intptr_t fault = direction == CV_AES_ENCRYPT ? encryptFault_ : decryptFault_;
    intptr_t result = 0;
    if (fault != 0) {
        result = fault;
    } else if (key == nullptr) {
        result = host_error::notFound;
    } else if (key->direction != direction) {
        result = host_error::wrongDirection;
    } else if (request->length % 16 != 0) {
        result = host_error::badLength;
    } else if (request->length > 0 && request->data == nullptr) {
        result = host_error::badRecord;
    } else if (request->length > 0) {
        result = aesCbcInPlace(*key, direction == CV_AES_ENCRYPT, request->data, request->length);
    }
    call.dataAfter = copySecret(request->data, request->length);
    return result;
}

intptr_t Host::onHookEvent(const char16_t* name, HostCallback callback, void* userData) {
    RecordedCall call;
    call.kind = RecordedCall::Kind::hookEvent;
    call.name = copyText(name);
    call.callback = callback;
    call.userData = userData;
    try {
        const bool refused =
            !call.name || callback == nullptr ||
            std::find(refusedHooks_.begin(), refusedHooks_.end(), *call.name) != refusedHooks_.end();
        if (!refused) {
            call.result = nextHookHandle_++;
            hooks_.push_back(Hook{call.result, *call.name, callback, userData});
        }
        calls_.push_back(call);
    } catch (...) {
        return 0;
    }
    return call.result;
}

intptr_t Host::onUnhookEvent(intptr_t handle) {
    RecordedCall call;
    call.kind = RecordedCall::Kind::unhookEvent;
    call.name = u"";
    call.wParam = static_cast<uintptr_t>(handle);
    call.result = host_error::notFound;
    const auto hook = std::find_if(hooks_.begin(), hooks_.end(), [&](const Hook& h) { return h.handle == handle; });
    if (hook != hooks_.end()) {
        call.name = hook->name;
        call.result = 0;
        hooks_.erase(hook);
    }
    try {
        calls_.push_back(call);
    } catch (...) {
    }
    return call.result;
}

}  // namespace cvhost
