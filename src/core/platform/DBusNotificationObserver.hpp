#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/model/Result.hpp"

namespace orlinth {

// Observes one notification of the session bus (see `DBusNotificationCenter`),
// filtered by its object. The observer runs its own thread; the handler is
// called on that thread, once per notification, and callers marshal it to the
// thread they need (the application's main thread, an event loop).
class DBusNotificationObserver {
public:
    using Handler = std::function<void()>;

    // Connects and subscribes. On success the subscription is in place when
    // this returns. Without a reachable session bus it fails with a short
    // description of why the bus is unavailable.
    static Result<std::unique_ptr<DBusNotificationObserver>, std::string> start(std::string_view name,
                                                                                std::string_view object,
                                                                                Handler handler);

    // Stops the thread; no handler call is running or starts afterwards.
    ~DBusNotificationObserver();
    DBusNotificationObserver(const DBusNotificationObserver&) = delete;
    DBusNotificationObserver& operator=(const DBusNotificationObserver&) = delete;

    // False once the bus connection has been lost.
    bool isConnected() const { return connected_.load(); }

private:
    struct Connection;
    DBusNotificationObserver(std::string object, Handler handler);
    void run(std::unique_ptr<Connection> connection);

    std::string object_;
    Handler handler_;
    int stopEvent_ = -1;
    std::atomic<bool> connected_{false};
    std::thread thread_;
};

}  // namespace orlinth
