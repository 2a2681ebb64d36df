#include "services/proxy/SourceAppResolving.hpp"

#include "services/attribution/SourceAppResolver.hpp"

namespace orlinth {

boost::asio::awaitable<SourceAppResolution> UnattributedSourceAppResolver::resolve(
    std::optional<boost::asio::ip::tcp::endpoint>, std::optional<boost::asio::ip::tcp::endpoint>) {
    co_return SourceAppResolution{};
}

std::shared_ptr<SourceAppResolving> defaultSourceAppResolver() {
    return SourceAppResolver::shared();
}

}  // namespace orlinth
