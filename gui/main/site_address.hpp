#pragma once
// An address as users type or paste it: "host", "host:port", "http://host:port/path",
// "ftp://user@host:port". What it says about the protocol, the port and the login is taken out
// into the site's own fields, so the address keeps only the server and its folder and the fields
// show what a connect uses.

#include "gui/sites/site_info.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace main_window {

struct SiteAddress {
    std::optional<int> type;    // 0 FTP, 1 WebDAV, from a plain scheme
    bool tls = false;           // "https://" or "ftps://": kept whole for the service to refuse
    std::u16string host;        // name or address; an IPv6 address keeps its brackets
    std::optional<int> port;    // from ":port"
    std::u16string port_text;   // the text after the host's ':' (empty when none)
    std::u16string path;        // from the first '/' on; empty for none or "/" alone
    std::optional<std::u16string> user, password; // from "user[:password]@"
};

// The parts of a typed address; the port text is given even when it is no port in 1..65535, so
// the caller can say why it was refused.
SiteAddress SplitSiteAddress(std::u16string_view typed);

// The address as the site keeps it: the host followed by its folder.
std::u16string StoredAddress(const SiteAddress& a);

// Moves the scheme, port and login of the record's address into its Type, Port, ID and PWD;
// false (and the record untouched) when the address names a port that is not in 1..65535.
bool TakeSiteAddress(SiteInfo& site);

} // namespace main_window
