#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "core/model/JSON.hpp"

namespace orlinth {

// What the engine reports to its owner.
struct ProxyEvent {
    // `start` bound its port.
    struct Listening {
        std::uint16_t port = 0;
        friend bool operator==(const Listening&, const Listening&) = default;
    };
    // A plain request whose rule context was built: its method and the request
    // target sent upstream.
    struct Request {
        std::string method;
        std::string path;
        friend bool operator==(const Request&, const Request&) = default;
    };
    // A CONNECT whose target parsed, before the tunnel-or-intercept decision.
    struct Tunnel {
        std::string host;
        std::uint16_t port = 0;
        friend bool operator==(const Tunnel&, const Tunnel&) = default;
    };
    // A decrypted request whose rule context was built.
    struct InterceptedHTTPS {
        std::string host;
        std::string method;
        std::string path;
        friend bool operator==(const InterceptedHTTPS&, const InterceptedHTTPS&) = default;
    };
    // An error reported to the user; the text is final.
    struct Failure {
        std::string message;
        friend bool operator==(const Failure&, const Failure&) = default;
    };
    // `stop` finished; always the last event of a server.
    struct Stopped {
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };

    using Value = std::variant<Listening, Request, Tunnel, InterceptedHTTPS, Failure, Stopped>;
    Value value;

    static ProxyEvent listening(std::uint16_t port) { return {Listening{port}}; }
    static ProxyEvent request(std::string method, std::string path) {
        return {Request{std::move(method), std::move(path)}};
    }
    static ProxyEvent tunnel(std::string host, std::uint16_t port) { return {Tunnel{std::move(host), port}}; }
    static ProxyEvent interceptedHTTPS(std::string host, std::string method, std::string path) {
        return {InterceptedHTTPS{std::move(host), std::move(method), std::move(path)}};
    }
    static ProxyEvent failure(std::string message) { return {Failure{std::move(message)}}; }
    static ProxyEvent stopped() { return {Stopped{}}; }

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }

    // "listening", "request", "tunnel", "interceptedHTTPS", "failure", "stopped".
    std::string_view name() const;
    // {"event": name, ...payload}; the failure text is under "message".
    JSON toJSON() const;

    friend bool operator==(const ProxyEvent&, const ProxyEvent&) = default;
};

// Receives every event; called from any thread of the engine.
using ProxyEventHandler = std::function<void(const ProxyEvent&)>;

}  // namespace orlinth
