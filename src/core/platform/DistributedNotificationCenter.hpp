#pragma once

#include <string_view>

namespace orlinth {

// Posts a named notification with a string object to every process of the
// user, at once. Posting has no failure path: when no notification service is
// reachable, nothing is delivered and nothing is reported.
class DistributedNotificationCenter {
public:
    virtual ~DistributedNotificationCenter() = default;
    virtual void post(std::string_view name, std::string_view object) = 0;
};

}  // namespace orlinth
