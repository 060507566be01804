/*
 * Feeds each 207 body block of a request into its own XML parser, which follows DAV:response
 * elements and the DAV:href directly inside them, collects each href's text, trims it and keeps
 * only its URI path. Whole paths are matched with offers from the property parser. A path read
 * before its offer is counted in read_; an offer made before its path waits in offers_ and is
 * reported through on_match_ when the path arrives.
 */
#include "service/remote/dav_href_collector.hpp"

#include <ne_207.h>
#include <ne_request.h>
#include <ne_uri.h>
#include <ne_xml.h>

#include <cstring>
#include <utility>

namespace dav {

namespace {

// States start at 1 because neon reads a start handler's zero return as declining the element.
enum state : int { other = 1, response = 2, href = 3 };

// Longer than any path a server can take in a request line; a longer href names nothing.
constexpr std::size_t max_href = 64 * 1024;

bool is_dav(const char* nspace, const char* name, const char* want) {
    return nspace != nullptr && std::strcmp(nspace, "DAV:") == 0 && std::strcmp(name, want) == 0;
}

}  // namespace

href_collector::href_collector(ne_request* req, std::function<void(std::size_t)> on_match)
    : parser_(ne_xml_create()), on_match_(std::move(on_match)) {
    ne_xml_push_handler(parser_, &href_collector::start, &href_collector::text, &href_collector::end, this);
    ne_add_response_body_reader(req, ne_accept_207, &href_collector::feed, this);
}

href_collector::~href_collector() { ne_xml_destroy(parser_); }

bool href_collector::offer(const std::string& path, std::size_t id) {
    if (auto it = read_.find(path); it != read_.end()) {
        // Duplicate hrefs are counted, so each offer uses up one; the entry goes at zero.
        if (--it->second == 0) read_.erase(it);
        return true;
    }
    offers_[path].push_back(id);
    ++waiting_count_;
    return false;
}

int href_collector::feed(void* self, const char* block, std::size_t length) {
    // A body this reader cannot parse is left to the property parser to refuse.
    auto& c = *static_cast<href_collector*>(self);
    // Once the parser has failed, later blocks are skipped; returning 0 lets the request go on.
    if (length > 0 && !ne_xml_failed(c.parser_)) ne_xml_parse(c.parser_, block, length);
    return 0;
}

int href_collector::start(void* self, int parent, const char* nspace, const char* name, const char**) {
    auto& c = *static_cast<href_collector*>(self);
    // Only an href directly inside a response counts, and its buffer is reset for the new element.
    if (parent == response && is_dav(nspace, name, "href")) {
        c.href_.clear();
        c.href_too_long_ = false;
        return href;
    }
    return is_dav(nspace, name, "response") ? response : other;
}

int href_collector::text(void* self, int state, const char* data, std::size_t length) {
    auto& c = *static_cast<href_collector*>(self);
    if (state != href || c.href_too_long_) return 0;
    // Past max_href the href is dropped whole and its later text ignored, so no cut path is
    // matched.
    if (c.href_.size() + length > max_href) {
        c.href_too_long_ = true;
        c.href_.clear();
        return 0;
    }
    c.href_.append(data, length);
    return 0;
}

int href_collector::end(void* self, int state, const char*, const char*) {
    auto& c = *static_cast<href_collector*>(self);
    if (state != href || c.href_too_long_) return 0;
    const std::size_t first = c.href_.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return 0;
    // Trims whitespace on both ends: "\n /a%20b " becomes "/a%20b".
    const std::string text = c.href_.substr(first, c.href_.find_last_not_of(" \t\r\n") - first + 1);
    ne_uri uri{};
    std::string path;
    if (ne_uri_parse(text.c_str(), &uri) == 0 && uri.path) path = uri.path;
    ne_uri_free(&uri);
    if (path.empty()) return 0;
    if (auto it = c.offers_.find(path); it != c.offers_.end()) {
        // Offers for the same path are matched first come, first served.
        const std::size_t id = it->second.front();
        it->second.erase(it->second.begin());
        if (it->second.empty()) c.offers_.erase(it);
        --c.waiting_count_;
        c.on_match_(id);
    } else {
        ++c.read_[path];
    }
    return 0;
}

}  // namespace dav
