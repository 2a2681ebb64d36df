/*
 * Turns a session bus signal into handler calls on a private thread. start() creates a stop
 * eventfd, then launches a thread that opens the bus, installs the match and reports through a
 * promise on which start() blocks; an empty string means success. The same thread stays in run(),
 * alternating between dispatching messages and polling the bus and the eventfd. The destructor
 * writes to that eventfd and joins, so it has to run on another thread.
 */
#include "core/platform/DBusNotificationObserver.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>

#include "core/platform/DBusNotificationCenter.hpp"

namespace orlinth {

struct DBusNotificationObserver::Connection {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    ~Connection() {
        // The slot goes before the bus it belongs to. Both calls accept null, which covers a
        // connection whose open or match failed.
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

namespace {

constexpr std::uint64_t subscribeTimeoutMicroseconds = 5'000'000;

// Converts the bus's absolute monotonic deadline into a relative poll(2) timeout, where -1 waits
// without limit. Rounding up keeps poll from waking just short of the deadline and spinning: 1500
// microseconds left give (1500 + 999) / 1000 = 2 ms. Reaching the cap only costs an extra turn of
// the loop.
int pollTimeout(sd_bus* bus) {
    std::uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t nowMicroseconds =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (deadline <= nowMicroseconds) return 0;
    std::uint64_t milliseconds = (deadline - nowMicroseconds + 999) / 1000;
    return milliseconds > 60'000 ? 60'000 : static_cast<int>(milliseconds);
}

}  // namespace

DBusNotificationObserver::DBusNotificationObserver(std::string object, Handler handler)
    : object_(std::move(object)), handler_(std::move(handler)) {}

Result<std::unique_ptr<DBusNotificationObserver>, std::string> DBusNotificationObserver::start(
    std::string_view name, std::string_view object, Handler handler) {
    auto address = DBusSignalAddress::fromNotificationName(name);
    if (!address) return std::string("invalid notification name");

    std::unique_ptr<DBusNotificationObserver> observer(
        new DBusNotificationObserver(std::string(object), std::move(handler)));
    observer->stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (observer->stopEvent_ < 0) return std::string("eventfd: ") + std::strerror(errno);

    // The connection is made and used on the observer's thread only.
    std::promise<std::string> ready;
    auto readyResult = ready.get_future();
    auto rule = address->matchRule(object);
    // The raw pointer survives the move of the unique_ptr to the caller, and the destructor joins
    // before the members go away.
    observer->thread_ = std::thread([raw = observer.get(), rule, ready = std::move(ready)]() mutable {
        auto connection = std::make_unique<Connection>();
        int result = sd_bus_open_user(&connection->bus);
        if (result < 0) {
            ready.set_value(std::string("session bus unavailable: ") + std::strerror(-result));
            return;
        }
        sd_bus_set_method_call_timeout(connection->bus, subscribeTimeoutMicroseconds);
        auto callback = [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
            auto* self = static_cast<DBusNotificationObserver*>(userdata);
            const char* argument = nullptr;
            if (sd_bus_message_read(message, "s", &argument) < 0 || !argument || self->object_ != argument)
                return 0;
            try {
                self->handler_();
            } catch (...) {
                // A handler's failure must not unwind through the bus library.
            }
            return 0;
        };
        result = sd_bus_add_match(connection->bus, &connection->slot, rule.c_str(), callback, raw);
        if (result < 0) {
            ready.set_value(std::string("session bus unavailable: ") + std::strerror(-result));
            return;
        }
        // Set before the promise is fulfilled, so start() cannot return while the flag still has
        // its initial false.
        raw->connected_ = true;
        ready.set_value(std::string());
        raw->run(std::move(connection));
    });
    auto error = readyResult.get();
    if (!error.empty()) {
        observer->thread_.join();
        return error;
    }
    return observer;
}

void DBusNotificationObserver::run(std::unique_ptr<Connection> connection) {
    sd_bus* bus = connection->bus;
    for (;;) {
        int result;
        // Messages the bus has already read into memory no longer make its descriptor readable, so
        // the queue is drained before polling.
        while ((result = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (result < 0) break;
        int events = sd_bus_get_events(bus);
        if (events < 0) break;
        pollfd descriptors[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0},
                                 {stopEvent_, POLLIN, 0}};
        if (::poll(descriptors, 2, pollTimeout(bus)) < 0 && errno != EINTR) break;
        if (descriptors[1].revents & POLLIN) break;
    }
    connected_ = false;
}

DBusNotificationObserver::~DBusNotificationObserver() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        // The eventfd keeps its count until it is read, so the request is not lost when the thread
        // is not yet in poll.
        [[maybe_unused]] auto written = ::write(stopEvent_, &one, sizeof one);
        thread_.join();
    }
    if (stopEvent_ >= 0) ::close(stopEvent_);
}

}  // namespace orlinth
