// The callbacks the plug-in hands to the host: each looks the state up once
// and passes it to the flow that does the work.
#pragma once

#include <cstdint>

namespace cv {

intptr_t onProtocolEvent(uintptr_t wParam, intptr_t lParam, void* userData) noexcept;
intptr_t onBeforeSend(uintptr_t wParam, intptr_t lParam, void* userData) noexcept;
intptr_t onMenuRebuild(uintptr_t wParam, intptr_t lParam, void* userData) noexcept;
intptr_t onChatCreate(uintptr_t wParam, intptr_t lParam, void* userData) noexcept;
intptr_t onContactMenuClick(uintptr_t wParam, intptr_t lParam, void* userData) noexcept;
intptr_t onKeyOfferTimer(uintptr_t wParam, intptr_t lParam, void* userData) noexcept;

} // namespace cv
