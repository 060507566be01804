// Reads the hrefs of a multistatus answer whole, from the raw body, alongside the property
// parser: an href that parser handed over cut short must not become the name of an entry. Each
// href the property parser offers is matched with a whole one, whichever of the two comes first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct ne_request_s;
struct ne_xml_parser_s;

namespace dav {

class href_collector {
public:
    // Reads the 207 bodies of req as they arrive; lives as long as the request. on_match gets
    // the id of an offer matched after it was made.
    href_collector(ne_request_s* req, std::function<void(std::size_t id)> on_match);
    ~href_collector();
    href_collector(const href_collector&) = delete;
    href_collector& operator=(const href_collector&) = delete;

    // Offers path (escaped, as a parsed URI gives it): true when it is the whole path of an href
    // already read (that href is then used up); otherwise the offer waits for one.
    bool offer(const std::string& path, std::size_t id);
    // Offers no whole href matched: their hrefs came cut short.
    std::size_t waiting() const { return waiting_count_; }

private:
    static int start(void* self, int parent, const char* nspace, const char* name, const char** atts);
    static int text(void* self, int state, const char* data, std::size_t length);
    static int end(void* self, int state, const char* nspace, const char* name);
    static int feed(void* self, const char* block, std::size_t length);

    ne_xml_parser_s* parser_;
    std::string href_;
    bool href_too_long_ = false;
    std::function<void(std::size_t)> on_match_;
    std::unordered_map<std::string, std::size_t> read_;                 // path, whole hrefs not yet offered
    std::unordered_map<std::string, std::vector<std::size_t>> offers_;  // path, offers not yet matched
    std::size_t waiting_count_ = 0;
};

}  // namespace dav
