#include "service/remote/dav_propfind.hpp"

#include <ne_alloc.h>
#include <ne_dates.h>
#include <ne_props.h>
#include <ne_request.h>
#include <ne_session.h>
#include <ne_uri.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "service/ground/service_log.hpp"
#include "service/remote/dav_href_collector.hpp"

namespace dav {

namespace {

const ne_propname listing_props[] = {
    {"DAV:", "getcontentlength"}, {"DAV:", "resourcetype"},    {"DAV:", "creationdate"},
    {"DAV:", "lastaccessed"},     {"DAV:", "getlastmodified"}, {nullptr, nullptr},
};
const ne_propname& prop_length = listing_props[0];
const ne_propname& prop_type = listing_props[1];
const ne_propname& prop_created = listing_props[2];
const ne_propname& prop_accessed = listing_props[3];
const ne_propname& prop_modified = listing_props[4];

struct handler_deleter {
    void operator()(ne_propfind_handler* h) const { ne_propfind_destroy(h); }
};

// The property's value when the server returned it with a 2xx propstat.
const char* good_value(const ne_prop_result_set* set, const ne_propname& name) {
    const ne_status* st = ne_propset_status(set, &name);
    if (!st || st->klass != 2) return nullptr;
    return ne_propset_value(set, &name);
}

std::int64_t parse_time(const char* text, time_t (*parse)(const char*)) {
    if (!text) return -1;
    const time_t t = parse(text);
    return t == time_t(-1) ? -1 : std::int64_t(t);
}

struct listing_context {
    const std::function<void(const resource&)>* on_resource;
    href_collector* hrefs = nullptr;
    std::unordered_map<std::size_t, resource> waiting;  // by offer id, until their whole href is read
    std::size_t next_id = 0;
    std::uint64_t max_entries = 0;
    std::size_t responses = 0;
    bool too_many = false;
};

void on_result(void* userdata, const ne_uri* uri, const ne_prop_result_set* set) {
    auto* ctx = static_cast<listing_context*>(userdata);
    // The parser cannot be stopped from here; the entries' bound stops the body's next block.
    if (ctx->too_many || ++ctx->responses > ctx->max_entries) {
        ctx->too_many = true;
        return;
    }
    resource r;
    // An escaped NUL would cut the name short: such a resource has no name to show.
    if (!uri || !uri->path || std::strstr(uri->path, "%00")) return;
    char* plain = ne_path_unescape(uri->path);
    if (!plain) return;
    r.href_path = plain;
    ne_free(plain);
    if (const char* len = good_value(set, prop_length)) {
        std::uint64_t v = 0;
        const char* end = len + std::strlen(len);
        while (len < end && *len == ' ') ++len;
        if (std::from_chars(len, end, v).ec == std::errc()) r.size = v;
    }
    if (const char* type = good_value(set, prop_type)) r.is_folder = std::strstr(type, "collection") != nullptr;
    r.last_modified = parse_time(good_value(set, prop_modified), ne_httpdate_parse);
    r.created = parse_time(good_value(set, prop_created), ne_iso8601_parse);
    r.last_accessed = parse_time(good_value(set, prop_accessed), ne_iso8601_parse);
    if (r.last_accessed == -1) r.last_accessed = r.last_modified;
    // An href the property parser got in part would name another resource: a resource goes on
    // once the same href was read whole from the body.
    const std::size_t id = ctx->next_id++;
    if (ctx->hrefs->offer(uri->path, id)) (*ctx->on_resource)(r);
    else ctx->waiting.emplace(id, std::move(r));
}

void ignore_result(void*, const ne_uri*, const ne_prop_result_set*) {}

template <class Run>
attempt finish_propfind(ne_session_s* session, ne_propfind_handler* h, Run run) {
    attempt a;
    const int rc = run(h);
    const ne_status* st = ne_get_status(ne_propfind_get_request(h));
    a.status = st->code;
    a.reason = st->reason_phrase ? st->reason_phrase : "";
    // A status other than 2xx is a completed exchange; a 2xx that still failed broke off in the body.
    a.completed = rc == NE_OK || (a.status >= 300);
    if (!a.completed) {
        const char* e = ne_get_error(session);
        a.error = e ? e : "request failed";
        a.timed_out = rc == NE_TIMEOUT;
    }
    return a;
}

}  // namespace

propfind_attempt propfind_listing(ne_session_s* session, const std::string& path, int depth,
                                  const std::function<void(const resource&)>& on_resource,
                                  const listing_limits& limits) {
    std::unique_ptr<ne_propfind_handler, handler_deleter> h(ne_propfind_create(session, path.c_str(), depth));
    body_bound bound(ne_propfind_get_request(h.get()), limits.max_bytes, false);
    listing_context ctx{&on_resource};
    ctx.max_entries = limits.max_entries;
    href_collector hrefs(ne_propfind_get_request(h.get()), [&ctx](std::size_t id) {
        auto it = ctx.waiting.find(id);
        (*ctx.on_resource)(it->second);
        ctx.waiting.erase(it);
    });
    ctx.hrefs = &hrefs;
    bound.stop_when(&ctx.too_many);
    propfind_attempt a;
    static_cast<attempt&>(a) = finish_propfind(session, h.get(), [&](ne_propfind_handler* hh) {
        return ne_propfind_named(hh, listing_props, on_result, &ctx);
    });
    a.responses = ctx.responses;
    a.over_limit = bound.exceeded() || ctx.too_many;
    if (a.over_limit) {
        a.completed = false;
        a.error = "listing too large";
        return a;
    }
    if (const std::size_t cut = hrefs.waiting(); cut > 0)
        log_event("Listing of \"%s\": %zu entries skipped, their hrefs cut short\r\n", path.c_str(), cut);
    if (a.completed && a.status >= 200 && a.status < 300 && a.status != 207) {
        // Success is a multistatus; a plain 2xx lists nothing and must not look like an empty folder.
        a.status = 502;
        a.reason = "no multistatus answer";
    }
    return a;
}

attempt propfind_allprop(ne_session_s* session, const std::string& path, int depth) {
    std::unique_ptr<ne_propfind_handler, handler_deleter> h(ne_propfind_create(session, path.c_str(), depth));
    // The answer is thrown away: as much of it as a listing may be, no more.
    body_bound bound(ne_propfind_get_request(h.get()), listing_limits{}.max_bytes);
    return finish_propfind(session, h.get(),
                           [](ne_propfind_handler* hh) { return ne_propfind_allprop(hh, ignore_result, nullptr); });
}

href_kind child_name(const std::string& href_path, const std::string& folder, std::string& name) {
    name.clear();
    if (href_path.size() + 1 == folder.size() && folder.compare(0, href_path.size(), href_path) == 0)
        return href_kind::folder_itself;  // the folder without its trailing '/'
    if (href_path.compare(0, folder.size(), folder) != 0) return href_kind::foreign;
    std::string rest = href_path.substr(folder.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty()) return href_kind::folder_itself;
    if (rest.find('/') != std::string::npos) return href_kind::foreign;
    name = std::move(rest);
    return href_kind::child;
}

}  // namespace dav
