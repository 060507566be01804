// Whether the server reads requests on a path before an entry is made or moved there: from what
// it answered so far, else from a PROPFIND of the path, which costs one round trip only for a path
// longer than any it read.
#include "service/remote/dav_network_layer.hpp"

#include "service/remote/dav_session_pool.hpp"
#include "service/remote/ipath_resolver.hpp"
#include "service/remote/remote_path.hpp"

std::optional<bool> network_layer::probe_read(const std::string& full, const dav::header_list& headers,
                                              dav::request_room& room, std::size_t length) {
    dav_session_lease lease(pool_, std::string());
    if (!lease) return std::nullopt;
    dav::header_list with_depth = headers;
    with_depth.emplace_back("Depth", "0");
    const dav::attempt a = dav::simple_request(lease.session(), "PROPFIND", full, with_depth, false);
    if (a.status <= 0) return std::nullopt;  // no answer: nothing learnt, the request itself will tell
    return room.learn(length, a.status) == dav::request_room::verdict::fits;
}

bool network_layer::takes_path(const std::string& path) {
    if (path.empty()) return false;
    // As a folder: the longest request line on it is a listing's, with the slash.
    const std::string full = add_trailing_slash(resolver_.join_root(path));
    switch (path_room_.judge(full.size())) {
    case dav::request_room::verdict::fits: return true;
    case dav::request_room::verdict::too_long: return false;
    case dav::request_room::verdict::unknown: break;
    }
    return probe_read(full, {}, path_room_, full.size()).value_or(true);
}

bool network_layer::takes_move(const std::string& old_path, const std::string& new_path, bool is_folder,
                               const std::string& below) {
    if (!takes_path(new_path + below)) return false;
    const auto [from, to] = move_urls(old_path, new_path, is_folder);
    // Both paths travel in one head: the request line and the Destination header. Some servers
    // bound each line, some the whole head; a PROPFIND with the same header asks both.
    const std::string destination = destination_of(to);
    const std::size_t length = from.size() + destination.size();
    if (move_room_.judge(length) == dav::request_room::verdict::fits) return true;
    // A refused pair says little of another of the same length (one of its lines was too long,
    // or the two together): each longer pair is asked about.
    dav::request_room once;
    const std::optional<bool> read = probe_read(from, {{"Destination", destination}}, once, length);
    if (read && *read) move_room_.learn(length, 207);
    return read.value_or(true);
}
