// The FTP layer's folder listings: the LIST text is parsed as it arrives, within the drive's
// listing bounds, and only names the local file system can show become entries. Hidden entries are
// asked for: a bare LIST leaves names that begin with a dot out on most servers, and a file the
// drive wrote there would vanish from it at the next listing.
#include <algorithm>
#include <ctime>
#include <deque>
#include <optional>

#include "platform/codepage.hpp"
#include "service/ground/service_log.hpp"
#include "service/remote/ftp_list_result.hpp"
#include "service/remote/ftp_network_layer.hpp"
#include "service/remote/ftp_upload_name.hpp"
#include "service/remote/remote_failure.hpp"

namespace ftp {

namespace {

bool acceptable_name(const std::u16string& name, unsigned code_page) {
    if (name.empty() || name == u"." || name == u"..") return false;
    // An upload under way (this drive's or another's) is not a file of the folder yet.
    if (name.size() < 64 && std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x80; }) &&
        is_upload_temp_name(std::string(name.begin(), name.end())))
        return false;
    if (name.find_first_of(std::u16string_view(u"/\\\0\uFFFD", 4)) != std::u16string::npos) return false;
    // A name that does not convert back would open another file, or none.
    return platform::encode(name, code_page).has_value();
}

std::int64_t entry_time(const listing_entry& e) {
    if (!e.has_date) return ilist_callback::unknown_time;
    std::tm t{};
    t.tm_year = e.year - 1900;
    t.tm_mon = e.month - 1;
    t.tm_mday = e.day;
    t.tm_hour = e.has_time ? e.hour : 0;
    t.tm_min = e.has_time ? e.minute : 0;
    t.tm_isdst = -1;  // the zone's rule for that date, not standard time all year
    return static_cast<std::int64_t>(std::mktime(&t));
}

// What the layer keeps of an entry until the listing is complete; the name lies in the sink's
// name store, so a long listing costs little more than its names.
struct kept_entry {
    std::uint64_t size;
    std::int64_t time;
    std::uint32_t name_at;
    std::uint16_t name_length;  // names are at most max_name_bytes long
    bool is_folder;
};

// Takes the listing text from the transfer into the parser and keeps the usable entries as they
// come; refuses the rest once the listing is over its bounds, which ends the transfer.
struct listing_sink {
    const listing_limits& limits;
    unsigned code_page;
    std::optional<CFtpListResult> parser;
    std::deque<kept_entry> kept;  // grows without copying what it holds
    std::u16string names;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    std::size_t too_long = 0;
    bool over_limit = false;

    void restart() {
        parser.emplace(server_record{}, nullptr);
        parser->code_page = static_cast<int>(code_page);
        kept.clear();
        names.clear();
        bytes = entries = too_long = 0;
        over_limit = false;
    }

    void keep(std::vector<listing_entry> parsed) {
        entries += parsed.size();
        for (listing_entry& e : parsed) {
            if (name_too_long(e.name)) {
                ++too_long;
                continue;
            }
            if (!acceptable_name(e.name, code_page)) continue;
            kept.push_back({e.size < 0 ? 0 : static_cast<std::uint64_t>(e.size), entry_time(e),
                            static_cast<std::uint32_t>(names.size()), static_cast<std::uint16_t>(e.name.size()),
                            e.is_folder});
            names += e.name;
        }
    }

    static std::size_t take(char* data, std::size_t size, std::size_t items, void* self) {
        auto& sink = *static_cast<listing_sink*>(self);
        const std::size_t n = size * items;
        sink.bytes += n;
        if (sink.bytes > sink.limits.max_bytes) {
            sink.over_limit = true;
            return 0;
        }
        sink.parser->add_data(std::string(data, n));
        sink.keep(sink.parser->take_entries());
        if (sink.entries > sink.limits.max_entries) {
            sink.over_limit = true;
            return 0;
        }
        return items;
    }
};

// The listing command that asks for hidden entries too.
constexpr const char* hidden_listing = "LIST -a";

// How a server that does not take the option answers it: a permanent refusal of the command, or
// 450, which would pass for an empty folder ("-a" taken for a name that matches nothing).
bool option_refused(CURLcode rc, long reply) {
    if (rc == CURLE_OK) return reply == 450;
    return rc == CURLE_FTP_COULDNT_RETR_FILE && reply >= 500 && reply < 600;
}

}  // namespace

bool ftp_network_layer::list(const std::string& path, ilist_callback* cb) {
    if (!safe_command_path(path)) return false;
    discover_home();
    session_lease lease(sessions_, sess_man::site, std::string());
    if (!lease) return false;
    curl_session& s = *curl_session::from(lease.session());
    s.reset_operation_options();
    std::string url = url_of(path);
    if (url.back() != '/') url += '/';
    listing_sink sink{listing_limits_, code_page_, std::nullopt, {}};
    curl_easy_setopt(s.easy(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.easy(), CURLOPT_WRITEFUNCTION, &listing_sink::take);
    curl_easy_setopt(s.easy(), CURLOPT_WRITEDATA, &sink);
    bool hidden = !plain_listing_.load();
    bool ok = false;
    for (;;) {
        sink.restart();
        curl_easy_setopt(s.easy(), CURLOPT_CUSTOMREQUEST, hidden ? hidden_listing : nullptr);
        const CURLcode rc = s.perform();
        long reply = 0;
        curl_easy_getinfo(s.easy(), CURLINFO_RESPONSE_CODE, &reply);
        if (hidden && option_refused(rc, reply)) {
            // Asked again without the option; the server's answer to that one counts.
            hidden = false;
            continue;
        }
        if (rc == CURLE_OK) {
            ok = true;
            // A server that refused the option and then listed is not asked for it again. One that
            // answers 450 to both told nothing of the option: its folder may just be empty.
            if (!hidden && reply != 450) plain_listing_.store(true);
            break;
        }
        // Asking again would fetch the same listing to the same end.
        if (sink.over_limit) break;
        note_failure(s, rc, nullptr);
        if (!ask_retry(rc)) break;
    }
    s.reset_operation_options();
    if (sink.over_limit) {
        remote_failure::record(true, listing_limits_.over_text());
        return false;
    }
    if (!ok) return false;
    sink.keep(sink.parser->get_list(static_cast<std::int64_t>(std::time(nullptr))));
    if (const std::size_t skipped = sink.parser->overlong_lines(); skipped > 0)
        log_event("Listing of \"%s\": %zu overlong lines skipped\r\n", path.c_str(), skipped);
    if (sink.too_long > 0)
        log_event("Listing of \"%s\": %zu entries skipped, their names longer than %zu bytes\r\n", path.c_str(),
                  sink.too_long, max_name_bytes);
    sink.parser.reset();
    if (!hidden) cb->hidden_names_left_out();
    cb->reserve(-1);
    const std::u16string_view names(sink.names);
    for (const kept_entry& e : sink.kept)
        if (!cb->on_entry(names.substr(e.name_at, e.name_length), e.is_folder, e.size, nullptr, 0, e.time, e.time,
                          e.time))
            break;
    return true;
}

}  // namespace ftp
