#include "core/configuration/OrlinthDefaults.hpp"

#include "core/platform/FilePreferenceStore.hpp"

namespace orlinth::OrlinthDefaults {

std::shared_ptr<PreferenceStore> appDefaults() {
    return std::make_shared<FilePreferenceStore>(FilePreferenceStore::domainDirectory(appIdentifier));
}

}  // namespace orlinth::OrlinthDefaults
