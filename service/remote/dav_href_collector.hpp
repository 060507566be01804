// Reads the hrefs of a multistatus answer whole, from the raw body, alongside the property
// parser: an href that parser handed over cut short must not become the name of an entry.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

struct ne_request_s;
struct ne_xml_parser_s;

namespace dav {

class href_collector {
public:
    // Reads the 207 bodies of req as they arrive; lives as long as the request.
    explicit href_collector(ne_request_s* req);
    ~href_collector();
    href_collector(const href_collector&) = delete;
    href_collector& operator=(const href_collector&) = delete;

    // Whether path (escaped, as a parsed URI gives it) is the whole path of one of the answer's hrefs.
    bool holds(const std::string& path) const { return paths_.count(path) > 0; }

private:
    static int start(void* self, int parent, const char* nspace, const char* name, const char** atts);
    static int text(void* self, int state, const char* data, std::size_t length);
    static int end(void* self, int state, const char* nspace, const char* name);
    static int feed(void* self, const char* block, std::size_t length);

    ne_xml_parser_s* parser_;
    std::string href_;
    bool href_too_long_ = false;
    std::unordered_set<std::string> paths_;
};

}  // namespace dav
