#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model/JSON.hpp"
#include "core/model/Result.hpp"
#include "core/model/Uuid.hpp"

namespace orlinth {

// A URL served from the local disk: a request whose URL contains
// `urlContains` (and whose method is listed, when `methods` lists any) is
// answered with a file. `localPath` names a file, which answers every
// matching URL, or a folder, where the rest of the URL's path after the match
// names a file inside it ("index.html" for a folder path).
struct MapLocalRule {
    Uuid id;
    std::string urlContains;
    std::string methods;
    std::string localPath;
    bool isEnabled = true;

    std::string trimmedURL() const;
    std::vector<std::string> methodTokens() const;
    bool isEmptyDraft() const;
    bool matches(std::string_view url, std::string_view method) const;
    // The part of `url` after this rule's match, without its query and
    // fragment ("" when the rule does not match).
    std::string pathAfterMatch(std::string_view url) const;

    JSON toJSON() const;
    static Result<MapLocalRule, std::string> fromJSON(const JSON& json);

    friend bool operator==(const MapLocalRule&, const MapLocalRule&) = default;
};

// The first rule in list order that matches, or null.
const MapLocalRule* firstMapLocal(const std::vector<MapLocalRule>& rules, std::string_view url,
                                  std::string_view method);

}  // namespace orlinth
