#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/platform/DistributedNotificationCenter.hpp"

namespace orlinth {

// Where a notification travels on the session bus. The notification
// "a.b.c.member" is the signal `member` of interface "a.b.c" on object path
// "/a/b/c"; its single string argument is the notification's object.
struct DBusSignalAddress {
    std::string path;
    std::string interface;
    std::string member;

    // Nothing when the name does not make a valid interface and member.
    static std::optional<DBusSignalAddress> fromNotificationName(std::string_view name);
    // The bus match rule for this signal carrying `object` as its argument.
    std::string matchRule(std::string_view object) const;

    friend bool operator==(const DBusSignalAddress&, const DBusSignalAddress&) = default;
};

// The cross-process notification centre of this system: a signal on the
// user's session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
// Each post opens its own connection, emits the signal and waits (briefly) for
// a round trip to the bus, which routes a connection's messages in order, so
// the signal has been handed to every subscriber when `post` returns.
class DBusNotificationCenter : public DistributedNotificationCenter {
public:
    void post(std::string_view name, std::string_view object) override { send(name, object); }
    // Like `post`, telling whether the bus accepted the signal.
    bool send(std::string_view name, std::string_view object);
};

// Emits one signal with a single string argument on the user's session bus and
// waits (briefly) until the bus has routed it. False when there is no session
// bus or it refused the signal.
bool emitSessionBusSignal(const DBusSignalAddress& address, std::string_view argument);

}  // namespace orlinth
