// The rule texts users paste: whistle lines for forward rules, the header-rule
// grammar, and the configuration's JSON forms. Selected by FUZZ_TARGET at
// build time, one binary per target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/configuration/OrlinthConfigurationSnapshot.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/HTTPHeader.hpp"
#include "core/model/RequestForwardRule.hpp"

using namespace orlinth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
#if defined(FUZZ_WHISTLE_IMPORT)
    auto imported = ForwardRuleEntry::importResult(text);
    (void)imported;
    (void)RequestForwardTarget::parse(text, 1);
#elif defined(FUZZ_HEADER_RULES)
    if (auto fields = HeaderParser::parseFields(text)) {
        for (const auto& field : fields.value()) (void)HeaderParser::isValidHeaderName(field.name);
    }
    (void)HeaderParser::parse(text);
#elif defined(FUZZ_CONFIGURATION_JSON)
    if (auto snapshot = OrlinthConfigurationSnapshot::decode(text)) {
        auto configuration = snapshot.value().configuration(0);
        (void)OrlinthConfigurationSnapshot::fromConfiguration(configuration);
    }
#else
#error "define one of FUZZ_WHISTLE_IMPORT, FUZZ_HEADER_RULES, FUZZ_CONFIGURATION_JSON"
#endif
    return 0;
}
