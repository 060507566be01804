/*
 * Splits a typed or pasted site address into scheme, login, host, port and folder, and writes
 * those parts into a site record. SplitSiteAddress first trims blanks and leaves an https or ftps
 * address whole. Otherwise it strips a plain http or ftp scheme, then takes off the folder, the
 * login before the last '@', and the port after a single ':' or after a bracketed IPv6 host.
 * TakeSiteAddress calls it and copies only the parts that are present into the record, and it
 * refuses before changing anything when the port text is not a port.
 */
#include "gui/main/site_address.hpp"

#include <algorithm>

namespace main_window {

namespace {

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::optional<int> PortNumber(std::u16string_view text)
{
    // More than five digits can't be a port, and the limit also keeps the running value far from
    // int overflow; empty text gives no port.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    // "99999" passes the digit checks and is refused here, as is "0".
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

} // namespace

SiteAddress SplitSiteAddress(std::u16string_view typed)
{
    SiteAddress a;
    // Blanks around a pasted address are not part of it.
    while (!typed.empty() && (typed.front() == u' ' || typed.front() == u'\t')) typed.remove_prefix(1);
    while (!typed.empty() && (typed.back() == u' ' || typed.back() == u'\t')) typed.remove_suffix(1);
    if (StartsWithNoCase(typed, u"https://") || StartsWithNoCase(typed, u"ftps://")) {
        a.tls = true;
        a.host = std::u16string(typed);
        return a;
    }
    if (StartsWithNoCase(typed, u"http://")) {
        a.type = 1;
        typed.remove_prefix(7);
    } else if (StartsWithNoCase(typed, u"ftp://")) {
        a.type = 0;
        typed.remove_prefix(6);
    }
    const std::size_t slash = typed.find(u'/');
    std::u16string_view authority = typed.substr(0, slash);
    // A lone '/' leaves path empty: "host/" is stored as "host", while "host/in" keeps "/in".
    if (slash != std::u16string_view::npos && typed.size() > slash + 1) a.path = std::u16string(typed.substr(slash));
    // The last '@' ends the login, so "a@b@host" gives user "a@b"; the password starts after the
    // login's first ':'.
    if (const std::size_t at = authority.rfind(u'@'); at != std::u16string_view::npos) {
        const std::u16string_view login = authority.substr(0, at);
        const std::size_t colon = login.find(u':');
        a.user = std::u16string(login.substr(0, colon));
        if (colon != std::u16string_view::npos) a.password = std::u16string(login.substr(colon + 1));
        authority.remove_prefix(at + 1);
    }
    // "[v6]:port", or "name:port"; a bare IPv6 address has more than one ':' and no port.
    std::size_t colon = std::u16string_view::npos;
    if (!authority.empty() && authority.front() == u'[') {
        const std::size_t close = authority.find(u']');
        if (close != std::u16string_view::npos && close + 1 < authority.size() && authority[close + 1] == u':')
            colon = close + 1;
    } else if (std::count(authority.begin(), authority.end(), u':') == 1) {
        colon = authority.find(u':');
    }
    // "host:" leaves port_text empty and no port, which TakeSiteAddress accepts as an address
    // without a port.
    if (colon != std::u16string_view::npos) {
        a.port_text = std::u16string(authority.substr(colon + 1));
        a.port = PortNumber(a.port_text);
        authority = authority.substr(0, colon);
    }
    a.host = std::u16string(authority);
    return a;
}

std::u16string StoredAddress(const SiteAddress& a) { return a.host + a.path; }

bool TakeSiteAddress(SiteInfo& site)
{
    const SiteAddress a = SplitSiteAddress(site.Addr);
    // An https or ftps address stays in the record as typed, with no field changed.
    if (a.tls) return true;
    if (!a.port_text.empty() && !a.port) return false;
    if (a.type) site.Type = *a.type;
    if (a.port) site.Port = *a.port;
    if (a.user) site.SetID(*a.user);
    if (a.password) site.SetPWD(*a.password);
    site.SetAddr(StoredAddress(a));
    return true;
}

} // namespace main_window
