#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/model/JSON.hpp"
#include "core/model/Result.hpp"
#include "services/traffic/TrafficRecord.hpp"

namespace orlinth {

// A HAR 1.2 document ({"log": ...}) of traffic records, in the given order.
// Tunnels appear as CONNECT entries with their byte counts; what answered
// each request, its diagnostic headers and errors are kept in the entry's
// "comment" and "_orlinth" members.
JSON harDocument(const std::vector<TrafficRecord>& records);

// Writes `contents` to `path` atomically (a temporary file in the same
// folder, created 0600, then renamed over the target). Fails with a message
// naming the path.
Result<bool, std::string> writePrivateFileAtomically(const std::filesystem::path& path,
                                                     const std::string& contents);

}  // namespace orlinth
