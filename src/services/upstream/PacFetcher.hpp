#pragma once

#include <chrono>
#include <string>

#include "core/model/Result.hpp"
#include "services/upstream/PacScript.hpp"

namespace orlinth::PacFetcher {

// The largest script accepted.
inline constexpr std::size_t maximumSize = 4 * 1024 * 1024;

// The automatic configuration script at `url`: "file:///path", or
// "http://…" / "https://…" fetched directly (never through a proxy), the
// server's certificate checked against the system's trust roots, redirects
// followed up to 5 times, the whole fetch bounded by `timeout`. Only a 200
// answer counts. The error text names the script by host and port only (the
// address may carry a token).
Result<std::string, PacScriptError> fetch(const std::string& url,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace orlinth::PacFetcher
