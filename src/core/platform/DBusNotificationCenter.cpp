#include "core/platform/DBusNotificationCenter.hpp"

#include <systemd/sd-bus.h>

#include <memory>

namespace orlinth {
namespace {

bool isNameElement(std::string_view element) {
    if (element.empty()) return false;
    for (std::size_t i = 0; i < element.size(); ++i) {
        char c = element[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

constexpr std::uint64_t postTimeoutMicroseconds = 2'000'000;

}  // namespace

std::optional<DBusSignalAddress> DBusSignalAddress::fromNotificationName(std::string_view name) {
    auto lastDot = name.rfind('.');
    if (lastDot == std::string_view::npos) return std::nullopt;
    auto interface = name.substr(0, lastDot);
    auto member = name.substr(lastDot + 1);
    if (interface.size() > 255 || !isNameElement(member) || interface.find('.') == std::string_view::npos)
        return std::nullopt;
    std::string path = "/";
    std::size_t start = 0;
    while (start <= interface.size()) {
        auto end = interface.find('.', start);
        if (end == std::string_view::npos) end = interface.size();
        auto element = interface.substr(start, end - start);
        if (!isNameElement(element)) return std::nullopt;
        if (path.size() > 1) path += '/';
        path += element;
        start = end + 1;
    }
    return DBusSignalAddress{std::move(path), std::string(interface), std::string(member)};
}

std::string DBusSignalAddress::matchRule(std::string_view object) const {
    // Inside a quoted match-rule value an apostrophe is written as '\''.
    std::string quoted;
    for (char c : object) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return "type='signal',path='" + path + "',interface='" + interface + "',member='" + member + "',arg0='" +
           quoted + "'";
}

bool DBusNotificationCenter::send(std::string_view name, std::string_view object) {
    auto address = DBusSignalAddress::fromNotificationName(name);
    if (!address) return false;
    return emitSessionBusSignal(*address, object);
}

bool emitSessionBusSignal(const DBusSignalAddress& address, std::string_view object) {
    sd_bus* rawBus = nullptr;
    if (sd_bus_open_user(&rawBus) < 0) return false;
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(rawBus, &sd_bus_flush_close_unref);
    sd_bus_set_method_call_timeout(bus.get(), postTimeoutMicroseconds);

    std::string argument(object);
    if (sd_bus_emit_signal(bus.get(), address.path.c_str(), address.interface.c_str(), address.member.c_str(),
                           "s", argument.c_str()) < 0)
        return false;
    // The round trip: when the daemon answers, it has routed the signal.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, "");
    sd_bus_error_free(&error);
    return result >= 0;
}

}  // namespace orlinth
