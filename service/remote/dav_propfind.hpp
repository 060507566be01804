// PROPFIND of a folder and the reading of its multistatus answer into listing entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/remote/dav_requests.hpp"
#include "service/remote/listing_limits.hpp"

namespace dav {

struct resource {
    std::string href_path;  // unescaped bytes of the response's href path
    bool is_folder = false;
    std::uint64_t size = 0;
    std::int64_t last_modified = -1;  // seconds since 1970 UTC, -1 unknown
    std::int64_t created = -1;
    std::int64_t last_accessed = -1;  // the last-modified time when the server gives none
};

struct propfind_attempt : attempt {
    std::size_t responses = 0;
    bool over_limit = false;  // the answer passed the listing's bytes or entries: asking again won't help
};

// PROPFIND with the listing properties (getcontentlength, resourcetype, creationdate, lastaccessed,
// getlastmodified) on path with the given Depth; on_resource runs once per response element. Only
// a 207 multistatus counts as ok(). An answer over the limits fails as it arrives.
propfind_attempt propfind_listing(ne_session_s* session, const std::string& path, int depth,
                                  const std::function<void(const resource&)>& on_resource,
                                  const listing_limits& limits = {});

// PROPFIND for all properties, answer ignored (the login test).
attempt propfind_allprop(ne_session_s* session, const std::string& path, int depth);

// Sorts an href (unescaped bytes) against the listed folder (unescaped, ending in '/'): the folder
// itself, a direct child (name = the text after folder, one trailing '/' dropped), or anything
// else (not below the folder, or deeper).
enum class href_kind { folder_itself, child, foreign };
href_kind child_name(const std::string& href_path, const std::string& folder, std::string& name);

}  // namespace dav
