// The session's WebDAV toolkit on the service's "/dav" tree: listings into records, new folders,
// copies, moves and deletes. Every request carries the session's authorization and
// "Cache-Control: no-cache", plus the caller's headers ("name|value,name|value"). A "Redirect"
// header in an answer sends the request on to the host it names, a few times at most; the
// credentials go only to the session's own host. Failures set the session's error (30000 no
// answer, 30001 a refused request with the server's status text, 30006 sent on too often).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "service/remote/storage_session.hpp"

namespace storage {

constexpr int depth_infinity = -1;
// Redirects followed per request.
constexpr int max_dav_redirects = 5;
// A listing with more records than this fails (30012).
constexpr std::size_t max_listing_records = 100000;
// The name a listing gives the listed resource itself; it is never among the records.
constexpr char myself[] = "*myself*";

}  // namespace storage

// The resources at depth 0, 1 or depth_infinity below path, without the listed resource itself;
// null with the session's error set. Valid until storage_free_listing or the session's end.
const std::vector<storage::dav_record>* storage_dav_list(storage_session& session, const std::string& path, int depth,
                                                         std::size_t& count, const std::string& headers = {});
void storage_free_listing(storage_session& session, const std::vector<storage::dav_record>* list);

bool storage_dav_make_folder(storage_session& session, const std::string& path, const std::string& headers = {});
// The target goes in "New-uri"; "Overwrite" is "T" or "F".
bool storage_dav_copy(storage_session& session, const std::string& from, const std::string& to, bool overwrite,
                      const std::string& headers = {});
bool storage_dav_move(storage_session& session, const std::string& from, const std::string& to, bool overwrite,
                      const std::string& headers = {});
bool storage_dav_delete(storage_session& session, const std::string& path, const std::string& headers = {});
