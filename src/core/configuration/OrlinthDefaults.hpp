#pragma once

#include <memory>
#include <string_view>

#include "core/platform/PreferenceStore.hpp"

namespace orlinth::OrlinthDefaults {

// The application identifier: the name of the preference domain and the object
// of the change notification.
inline constexpr std::string_view appIdentifier = "com.tamblewick.orlinth";

// The store of the application's preference domain. The application and the
// command-line tool get the same domain,
// `$XDG_CONFIG_HOME/com.tamblewick.orlinth/preferences.json`.
std::shared_ptr<PreferenceStore> appDefaults();

}  // namespace orlinth::OrlinthDefaults
