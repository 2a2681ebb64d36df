#pragma once

#include <string_view>

namespace orlinth::OrlinthNotificationNames {

// Posted after the command-line tool saved the configuration; its object is
// `OrlinthDefaults::appIdentifier`. On the session bus it is the signal
// `configurationChanged` of interface "com.tamblewick.orlinth" on path
// "/com/tamblewick/orlinth" (see `DBusNotificationCenter`).
inline constexpr std::string_view configurationChanged = "com.tamblewick.orlinth.configurationChanged";

}  // namespace orlinth::OrlinthNotificationNames
