#include "service/remote/dav_propfind.hpp"

#include <ne_alloc.h>
#include <ne_basic.h>
#include <ne_dates.h>
#include <ne_props.h>
#include <ne_request.h>
#include <ne_session.h>
#include <ne_uri.h>
#include <ne_xml.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace dav {

namespace {

// The listing properties, in the order the request names them.
constexpr int prop_length = 0, prop_type = 1, prop_created = 2, prop_accessed = 3, prop_modified = 4, prop_count = 5;
const char* const prop_names[prop_count] = {"getcontentlength", "resourcetype", "creationdate", "lastaccessed",
                                             "getlastmodified"};

constexpr char listing_body[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<propfind xmlns=\"DAV:\"><prop><getcontentlength/><resourcetype/><creationdate/><lastaccessed/>"
    "<getlastmodified/></prop></propfind>\n";

// Longer than any path a server can take in a request line; a longer href names nothing.
constexpr std::size_t max_href = 64 * 1024;
// Longer than any size, date or status line; a longer text is not one.
constexpr std::size_t max_value = 1024;

// Element states; a property's value is value_base + its index.
constexpr int other = 1, multistatus = 2, response = 3, href = 4, propstat = 5, prop = 6, status = 7, collection = 8,
              value_base = 16;

bool is_dav(const char* nspace, const char* name, const char* want) {
    return nspace != nullptr && std::strcmp(nspace, "DAV:") == 0 && std::strcmp(name, want) == 0;
}

std::int64_t parse_time(const std::optional<std::string>& text, time_t (*parse)(const char*)) {
    if (!text) return -1;
    const time_t t = parse(text->c_str());
    return t == time_t(-1) ? -1 : std::int64_t(t);
}

// Whether a propstat's status line ("HTTP/1.1 200 OK") is a 2xx.
bool good_status(std::string_view line) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    line.remove_prefix(blank);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line.size() >= 3 && line[0] == '2' && line[1] >= '0' && line[1] <= '9' && line[2] >= '0' && line[2] <= '9';
}

// Reads a multistatus answer into resources, one response at a time, each href whole however
// long (the library's own property parser keeps only the first 2 KiB of an href, so a deep
// resource would come without its name).
class multistatus_reader {
public:
    multistatus_reader(std::function<bool(const resource&)> on_resource) : on_resource_(std::move(on_resource)) {
        ne_xml_push_handler(parser_, &multistatus_reader::start, &multistatus_reader::text, &multistatus_reader::end,
                            this);
    }
    ~multistatus_reader() { ne_xml_destroy(parser_); }
    multistatus_reader(const multistatus_reader&) = delete;
    multistatus_reader& operator=(const multistatus_reader&) = delete;

    ne_xml_parser* parser() const { return parser_; }

private:
    static int start(void* self, int parent, const char* nspace, const char* name, const char**) {
        auto& r = *static_cast<multistatus_reader*>(self);
        switch (parent) {
        case NE_XML_STATEROOT: return is_dav(nspace, name, "multistatus") ? multistatus : other;
        case multistatus:
            if (!is_dav(nspace, name, "response")) return other;
            r.href_.clear();
            r.href_too_long_ = false;
            r.res_ = resource{};
            r.values_ = {};
            return response;
        case response:
            if (is_dav(nspace, name, "href")) {
                r.href_.clear();
                return href;
            }
            if (!is_dav(nspace, name, "propstat")) return other;
            r.pending_ = {};
            r.pending_folder_ = false;
            r.status_.clear();
            return propstat;
        case propstat:
            if (is_dav(nspace, name, "prop")) return prop;
            if (is_dav(nspace, name, "status")) {
                r.status_.clear();
                return status;
            }
            return other;
        case prop:
            for (int i = 0; i < prop_count; ++i)
                if (is_dav(nspace, name, prop_names[i])) {
                    r.pending_[i] = std::string();
                    return value_base + i;
                }
            return other;
        case value_base + prop_type:
            if (is_dav(nspace, name, "collection")) r.pending_folder_ = true;
            return collection;
        default: return other;
        }
    }

    static int text(void* self, int state, const char* data, std::size_t length) {
        auto& r = *static_cast<multistatus_reader*>(self);
        std::string* into = nullptr;
        std::size_t limit = max_value;
        if (state == href) {
            if (r.href_too_long_) return 0;
            into = &r.href_;
            limit = max_href;
        } else if (state == status) {
            into = &r.status_;
        } else if (state >= value_base && state < value_base + prop_count && r.pending_[state - value_base]) {
            into = &*r.pending_[state - value_base];
        }
        if (!into) return 0;
        if (into->size() + length > limit) {
            into->clear();
            if (state == href) r.href_too_long_ = true;
            else if (state >= value_base) r.pending_[state - value_base].reset();  // no such value
            return 0;
        }
        into->append(data, length);
        return 0;
    }

    static int end(void* self, int state, const char*, const char*) {
        auto& r = *static_cast<multistatus_reader*>(self);
        if (state == propstat) {
            // Only properties the server gave with a 2xx count.
            if (!good_status(r.status_)) return 0;
            for (int i = 0; i < prop_count; ++i)
                if (r.pending_[i]) r.values_[i] = std::move(r.pending_[i]);
            if (r.pending_[prop_type]) r.res_.is_folder = r.pending_folder_;
            return 0;
        }
        if (state != response) return 0;
        if (r.href_too_long_) return 0;
        return r.finish() ? 0 : NE_XML_ABORT;
    }

    // The response read: false stops the answer.
    bool finish() {
        const std::size_t first = href_.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return true;
        const std::string text = href_.substr(first, href_.find_last_not_of(" \t\r\n") - first + 1);
        ne_uri uri{};
        std::string path;
        if (ne_uri_parse(text.c_str(), &uri) == 0 && uri.path) path = uri.path;
        ne_uri_free(&uri);
        // An escaped NUL would cut the name short: such a resource has no name to show.
        if (path.empty() || path.find("%00") != std::string::npos) return true;
        char* plain = ne_path_unescape(path.c_str());
        if (!plain) return true;
        res_.href_path = plain;
        ne_free(plain);
        if (const auto& len = values_[prop_length]) {
            std::string_view v(*len);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\n' || v.front() == '\t')) v.remove_prefix(1);
            std::uint64_t n = 0;
            if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) res_.size = n;
        }
        res_.last_modified = parse_time(values_[prop_modified], ne_httpdate_parse);
        res_.created = parse_time(values_[prop_created], ne_iso8601_parse);
        res_.last_accessed = parse_time(values_[prop_accessed], ne_iso8601_parse);
        if (res_.last_accessed == -1) res_.last_accessed = res_.last_modified;
        return on_resource_(res_);
    }

    ne_xml_parser* parser_ = ne_xml_create();
    std::function<bool(const resource&)> on_resource_;
    std::string href_;
    bool href_too_long_ = false;
    resource res_;
    std::array<std::optional<std::string>, prop_count> values_;   // of the response, from good propstats
    std::array<std::optional<std::string>, prop_count> pending_;  // of the propstat being read
    bool pending_folder_ = false;
    std::string status_;
};

struct request_deleter {
    void operator()(ne_request* r) const { ne_request_destroy(r); }
};

struct handler_deleter {
    void operator()(ne_propfind_handler* h) const { ne_propfind_destroy(h); }
};

void ignore_result(void*, const ne_uri*, const ne_prop_result_set*) {}

}  // namespace

propfind_attempt propfind_listing(ne_session_s* session, const std::string& path, int depth,
                                  const std::function<void(const resource&)>& on_resource,
                                  const listing_limits& limits) {
    std::unique_ptr<ne_request, request_deleter> req(ne_request_create(session, "PROPFIND", path.c_str()));
    ne_add_depth_header(req.get(), depth);
    ne_add_request_header(req.get(), "Content-Type", NE_XML_MEDIA_TYPE);
    ne_set_request_body_buffer(req.get(), listing_body, sizeof listing_body - 1);
    body_bound bound(req.get(), limits.max_bytes, false);
    std::size_t responses = 0;
    bool too_many = false;
    multistatus_reader reader([&](const resource& r) {
        // The entries' bound stops the answer here and the body at its next block.
        if (++responses > limits.max_entries) {
            too_many = true;
            return false;
        }
        on_resource(r);
        return true;
    });
    bound.stop_when(&too_many);
    ne_add_response_body_reader(req.get(), ne_accept_207, ne_xml_parse_v, reader.parser());

    propfind_attempt a;
    int rc = ne_request_dispatch(req.get());
    const ne_status* st = ne_get_status(req.get());
    a.status = st->code;
    a.reason = st->reason_phrase ? st->reason_phrase : "";
    // The end of the document: a multistatus cut short fails here.
    if (rc == NE_OK && a.status == 207 && ne_xml_parse(reader.parser(), "", 0) != 0) {
        rc = NE_ERROR;
        ne_set_error(session, "%s", ne_xml_get_error(reader.parser()));
    }
    a.responses = responses;
    a.over_limit = bound.exceeded() || too_many;
    if (a.over_limit) {
        a.completed = false;
        a.error = "listing too large";
        return a;
    }
    // A status other than 2xx is a completed exchange; a 2xx that still failed broke off in the body.
    a.completed = rc == NE_OK || a.status >= 300;
    if (!a.completed) {
        const char* e = ne_get_error(session);
        a.error = e ? e : "request failed";
        a.timed_out = rc == NE_TIMEOUT || a.error.find("timed out") != std::string::npos;
    }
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
    attempt a;
    const int rc = ne_propfind_allprop(h.get(), ignore_result, nullptr);
    const ne_status* st = ne_get_status(ne_propfind_get_request(h.get()));
    a.status = st->code;
    a.reason = st->reason_phrase ? st->reason_phrase : "";
    a.completed = rc == NE_OK || a.status >= 300;
    if (!a.completed) {
        const char* e = ne_get_error(session);
        a.error = e ? e : "request failed";
        a.timed_out = rc == NE_TIMEOUT || a.error.find("timed out") != std::string::npos;
    }
    return a;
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
