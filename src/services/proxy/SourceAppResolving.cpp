#include "services/proxy/SourceAppResolving.hpp"

namespace orlinth {

boost::asio::awaitable<SourceAppResolution> UnattributedSourceAppResolver::resolve(
    std::optional<boost::asio::ip::tcp::endpoint>, std::optional<boost::asio::ip::tcp::endpoint>) {
    co_return SourceAppResolution{};
}

std::shared_ptr<SourceAppResolving> defaultSourceAppResolver() {
    static const auto resolver = std::make_shared<UnattributedSourceAppResolver>();
    return resolver;
}

}  // namespace orlinth
