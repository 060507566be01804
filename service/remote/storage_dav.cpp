/*
 * Runs WebDAV requests through neon for a storage session. Every request goes through run, which
 * repeats one attempt on each host a "Redirect" header names and turns the final outcome into the
 * session's error. simple serves MKCOL, COPY, MOVE and DELETE with fixed and caller headers.
 * storage_dav_list uses a PROPFIND whose callback, on_result, fills a listing with records named
 * relative to the listed path. Finished listings are owned by the session's listings until
 * storage_free_listing removes them.
 */
#include "service/remote/storage_dav.hpp"

#include <ne_alloc.h>
#include <ne_basic.h>
#include <ne_dates.h>
#include <ne_props.h>
#include <ne_request.h>
#include <ne_session.h>
#include <ne_uri.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <memory>

#include "service/remote/storage_errors.hpp"
#include "service/remote/storage_escape.hpp"
#include "service/remote/storage_http.hpp"
#include "service/remote/storage_session_internal.hpp"

using storage::detail::fail;

namespace {

// The four properties each PROPFIND asks for; on_result reads them by index, so the order must
// match its lookups. The null pair ends the list for neon.
const ne_propname record_props[] = {
    {"DAV:", "resourcetype"}, {"DAV:", "getcontentlength"}, {"DAV:", "getlastmodified"}, {"DAV:", "source"},
    {nullptr, nullptr},
};

struct handler_deleter {
    void operator()(ne_propfind_handler* h) const { ne_propfind_destroy(h); }
};
struct request_deleter {
    void operator()(ne_request* r) const { ne_request_destroy(r); }
};

// How one attempt ended: its status, and where the server sends the request on to.
struct outcome {
    bool completed = false;
    bool timed_out = false;
    int status = 0;
    std::string reason;
    std::string redirect;
};

// An answer with a status of 300 or more counts as completed even when neon reports an error, so
// refusals can be told apart from transport failures. Redirect is read whatever the status.
outcome finish(ne_request* req, int rc) {
    outcome o;
    const ne_status* st = ne_get_status(req);
    o.status = st->code;
    o.reason = st->reason_phrase ? st->reason_phrase : "";
    o.completed = rc == NE_OK || o.status >= 300;
    o.timed_out = rc == NE_TIMEOUT;
    if (const char* r = ne_get_response_header(req, "Redirect")) o.redirect = r;
    return o;
}

// Runs one attempt on the given HTTP session and target.
using attempt_fn = std::function<outcome(ne_session* http, const std::string& target)>;

// The attempt on the session's host, then on each host a "Redirect" names; the session's error
// is set on failure.
bool run(storage_session& s, const std::string& target, const char* what, const attempt_fn& attempt) {
    // Holds the session for a foreign host. Reassigning it on the next redirect destroys the
    // previous one, while the session's own s.http stays untouched.
    storage::detail::http_ptr elsewhere;
    ne_session* http = s.http.get();
    std::string current = target;
    // redirects counts the redirects already followed. An answer with Redirect at count 5 fails,
    // so at most five are followed and six attempts are made.
    for (int redirects = 0;; ++redirects) {
        const outcome o = attempt(http, current);
        if (!o.redirect.empty()) {
            ne_uri uri{};
            const bool parsed = ne_uri_parse(o.redirect.c_str(), &uri) == 0 && uri.host && uri.path;
            if (!parsed || redirects == storage::max_dav_redirects) {
                ne_uri_free(&uri);
                fail(s, storage::redirected_too_often, what);
                return false;
            }
            const std::string host = uri.host;
            // A port of 0 means the location gave none, so the session's base port is used. The
            // scheme is always the session's own.
            const auto port = static_cast<std::uint16_t>(uri.port ? uri.port : s.base.port);
            // Only the location's path becomes the next target.
            current = uri.path;
            ne_uri_free(&uri);
            // Authorization is passed only when both host and port equal the session's base; any
            // other host gets a session without credentials.
            const bool own_host = host == s.base.host && port == s.base.port;
            elsewhere = storage::detail::make_http(s.base.scheme, host, port, s.proxy_host, s.proxy_port,
                                                   own_host ? &s.authorization : nullptr);
            if (!elsewhere) {
                fail(s, storage::request_failed, what);
                return false;
            }
            http = elsewhere.get();
            continue;
        }
        if (o.completed && o.status >= 200 && o.status < 300) return true;
        // No answer gives timed_out (10060) when neon timed out and request_failed (30000)
        // otherwise. An answer outside 2xx gives request_refused (30001), and the next line adds
        // its status and reason to the error text.
        fail(s, !o.completed ? (o.timed_out ? storage::timed_out : storage::request_failed) : storage::request_refused,
             what);
        if (o.completed) s.error_text += " (" + std::to_string(o.status) + " " + o.reason + ")";
        return false;
    }
}

void add_headers(ne_request* req, const storage::detail::header_pairs& headers) {
    for (const auto& [name, value] : headers) ne_add_request_header(req, name.c_str(), value.c_str());
}

// The request is rebuilt inside each attempt, so after a redirect it is created on the new host's
// session with the same headers.
bool simple(storage_session& s, const char* method, const std::string& path, const std::string& headers,
            storage::detail::header_pairs fixed, const char* what) {
    storage::detail::clear_error(s);
    auto extra = storage::detail::parse_headers(headers);
    // Malformed caller headers fail before anything is sent.
    if (!extra) {
        fail(s, storage::argument_too_long, what);
        return false;
    }
    // The caller's headers follow the fixed ones on the request.
    fixed.insert(fixed.end(), extra->begin(), extra->end());
    return run(s, storage::detail::dav_target(path), what, [&](ne_session* http, const std::string& target) {
        std::unique_ptr<ne_request, request_deleter> req(ne_request_create(http, method, target.c_str()));
        add_headers(req.get(), fixed);
        const int rc = ne_request_dispatch(req.get());
        return finish(req.get(), rc);
    });
}

struct listing {
    std::string self;  // the listed path, unescaped, without a trailing '/'
    std::vector<storage::dav_record> records;
    bool too_long = false;
};

// Strips every trailing slash but keeps a lone "/": "/dav/a//" gives "/dav/a".
std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

void on_result(void* userdata, const ne_uri* uri, const ne_prop_result_set* set) {
    auto* l = static_cast<listing*>(userdata);
    // Paths with an encoded NUL are skipped before unescaping, since the NUL would end the
    // unescaped C string early.
    if (!uri || !uri->path || std::strstr(uri->path, "%00")) return;
    std::unique_ptr<char, decltype(&ne_free)> plain(ne_path_unescape(uri->path), ne_free);
    if (!plain) return;
    std::string path = without_trailing_slash(plain.get());
    std::string name;
    // A path equal to the listed one is the resource itself. A deeper path must continue with '/',
    // and its name is everything after that, e.g. self "/dav/a" and "/dav/a/b/c/" give "b/c".
    if (path == l->self) {
        name = storage::myself;
    } else if (path.size() > l->self.size() + 1 && path.compare(0, l->self.size(), l->self) == 0 &&
               path[l->self.size()] == '/') {
        name = path.substr(l->self.size() + 1);
    } else {
        return;  // not below the listed resource
    }
    if (name == storage::myself) return;
    // Past the limit, further records are ignored and too_long is set; storage_dav_list then fails
    // the whole listing instead of returning a truncated one.
    if (l->records.size() == storage::max_listing_records) {
        l->too_long = true;
        return;
    }
    storage::dav_record r;
    r.name = std::move(name);
    // A property counts only when its propstat status is class 2; otherwise the record keeps its
    // default for that field.
    const auto value = [set](const ne_propname& p) -> const char* {
        const ne_status* st = ne_propset_status(set, &p);
        return st && st->klass == 2 ? ne_propset_value(set, &p) : nullptr;
    };
    // A folder is any resourcetype whose text contains "collection".
    if (const char* type = value(record_props[0])) r.folder = std::strstr(type, "collection") != nullptr;
    if (const char* length = value(record_props[1])) {
        // Leading spaces are skipped. If the rest is not a number, from_chars leaves r.size at its
        // default.
        const char* end = length + std::strlen(length);
        while (length < end && *length == ' ') ++length;
        std::from_chars(length, end, r.size);
    }
    if (const char* modified = value(record_props[2])) {
        const time_t t = ne_httpdate_parse(modified);
        // An unparsable date is stored as -1.
        r.modified = t == time_t(-1) ? -1 : std::int64_t(t);
    }
    if (const char* source = value(record_props[3])) r.source = source;
    l->records.push_back(std::move(r));
}

}  // namespace

const std::vector<storage::dav_record>* storage_dav_list(storage_session& s, const std::string& path, int depth,
                                                         std::size_t& count, const std::string& headers) {
    storage::detail::clear_error(s);
    count = 0;
    const char* what = "listing";
    auto extra = storage::detail::parse_headers(headers);
    // A depth other than 0, 1 or depth_infinity is reported with the same code as malformed
    // headers.
    if (!extra || (depth != 0 && depth != 1 && depth != storage::depth_infinity)) {
        fail(s, storage::argument_too_long, what);
        return nullptr;
    }
    const int ne_depth = depth == storage::depth_infinity ? NE_DEPTH_INFINITE : depth;
    listing l;
    const bool ok = run(s, storage::detail::dav_target(path), what, [&](ne_session* http, const std::string& target) {
        // Reset on every attempt so a redirected attempt does not keep records from an earlier
        // host. self is taken from this attempt's target, so names are relative to the path
        // actually listed.
        l = listing{};
        std::unique_ptr<char, decltype(&ne_free)> plain(ne_path_unescape(target.c_str()), ne_free);
        l.self = without_trailing_slash(plain ? plain.get() : target);
        std::unique_ptr<ne_propfind_handler, handler_deleter> h(ne_propfind_create(http, target.c_str(), ne_depth));
        add_headers(ne_propfind_get_request(h.get()), *extra);
        const int rc = ne_propfind_named(h.get(), record_props, on_result, &l);
        outcome o = finish(ne_propfind_get_request(h.get()), rc);
        if (o.completed && o.status != 207 && o.status >= 200 && o.status < 300) {
            o.status = 502;  // a plain success lists nothing; it must not look like an empty folder
            o.reason = "no multistatus answer";
        }
        return o;
    });
    if (!ok) return nullptr;
    // Checked only after run succeeded; too_long wins over the records gathered.
    if (l.too_long) {
        fail(s, storage::listing_too_long, what);
        return nullptr;
    }
    count = l.records.size();
    // The session owns the records; the returned pointer lives as long as that entry in
    // s.listings.
    s.listings.push_back(std::make_unique<std::vector<storage::dav_record>>(std::move(l.records)));
    return s.listings.back().get();
}

void storage_free_listing(storage_session& s, const std::vector<storage::dav_record>* list) {
    std::erase_if(s.listings, [list](const auto& held) { return held.get() == list; });
}

bool storage_dav_make_folder(storage_session& s, const std::string& path, const std::string& headers) {
    return simple(s, "MKCOL", path, headers, {}, "new folder");
}

bool storage_dav_copy(storage_session& s, const std::string& from, const std::string& to, bool overwrite,
                      const std::string& headers) {
    // The destination goes through dav_target like the source path, so both name the same tree.
    return simple(s, "COPY", from, headers,
                  {{"New-uri", storage::detail::dav_target(to)}, {"Overwrite", overwrite ? "T" : "F"}}, "copy");
}

bool storage_dav_move(storage_session& s, const std::string& from, const std::string& to, bool overwrite,
                      const std::string& headers) {
    return simple(s, "MOVE", from, headers,
                  {{"New-uri", storage::detail::dav_target(to)}, {"Overwrite", overwrite ? "T" : "F"}}, "move");
}

bool storage_dav_delete(storage_session& s, const std::string& path, const std::string& headers) {
    return simple(s, "DELETE", path, headers, {}, "delete");
}
