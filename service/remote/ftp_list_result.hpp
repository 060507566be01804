#pragma once
// Turns the text of an FTP folder listing into listing entries, whatever the server's layout.
// One parser per listing, used by one thread.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/remote/ftp_api_log.hpp"
#include "service/remote/ftp_list/line_reader.hpp"
#include "service/remote/ftp_listing_entry.hpp"

namespace ftp {

class CFtpListResult : public CApiLog {
public:
    // utf8_flag (may be null, owned by the caller): names may still be UTF-8; cleared for good by
    // the first name that is not. now: the clock for years a line leaves out.
    CFtpListResult(const server_record& server, bool* utf8_flag, std::time_t now = std::time(nullptr));

    // Code page of names and month words (Windows numbering); set by the owner.
    int code_page = 0;

    // Parses every complete line; a line without its line break waits for the next data.
    void add_data(std::string data);
    // Parses the rest, a last line without a line break included, and hands over the entries
    // (the parser keeps none) with listed_at := time_stamp.
    std::vector<listing_entry> get_list(std::int64_t time_stamp);

    // The entries parsed so far, handed over early so a long listing is not held twice; none while
    // the server is a VMS server, whose later lines may still replace them (get_list has those).
    std::vector<listing_entry> take_entries();
    // Lines skipped for their length.
    std::size_t overlong_lines() const { return reader_.overlong(); }

private:
    void parse_lines(bool final);
    void take_line(const std::string& line);
    bool parse_line(const std::string& line);
    void add_entry(listing_entry entry);

    server_record server_;
    bool* utf8_flag_;
    std::tm today_{};
    std::int64_t created_at_;
    listing::line_reader reader_;
    std::optional<std::string> pending_line_;
    listing_entry working_;
    std::vector<listing_entry> entries_;
    std::vector<std::int32_t> versions_;                      // VMS version per entry
    std::unordered_map<std::u16string, std::size_t> by_name_;  // VMS entries by name
};

}  // namespace ftp
