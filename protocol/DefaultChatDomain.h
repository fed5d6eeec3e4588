#pragma once
// The service's default chat domain: the domain of the receiver of every outgoing roster meta.
namespace tenvik {

inline constexpr const char* DEFAULT_CHATDOMAIN = "chat.tenvik.io";

}  // namespace tenvik
