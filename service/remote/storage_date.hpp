// The toolkit's display of a server's HTTP date in local time.
#pragma once

#include <string>

namespace storage {

// "YYYY-MM-DD HH:MM:SS" in local time for an RFC 1123, RFC 850 or asctime date; empty when the
// text is none of them.
std::string http_date_display(const std::string& http_date);

}  // namespace storage
