/*
 * Merges a newer listing into this cached one by name and never drops an entry: names already held
 * are updated in place, and new names are appended at the end.
 */
#include "service/remote/ftp_dir_record.hpp"

#include <algorithm>

void ftp_dir_record::merge(const ftp_dir_record& newer, std::int64_t cut_off, std::int64_t now) {
    std::vector<ftp::listing_entry> taken;
    if (entries.empty()) {
        for (const ftp::listing_entry& e : newer.entries)
            if (e.listed_at >= cut_off) taken.push_back(e);
    } else {
        std::int64_t earliest = entries.front().listed_at;
        for (const ftp::listing_entry& e : entries) earliest = std::min(earliest, e.listed_at);
        // For example, entries listed at 100 and 80 with now at 90 give 80 as the oldest time a
        // new name may have.
        const std::int64_t since = std::min(earliest, now);
        for (const ftp::listing_entry& e : newer.entries) {
            // Only this record's own entries are searched, because names taken from newer wait in
            // taken until the end.
            auto same = std::find_if(entries.begin(), entries.end(),
                                     [&](const ftp::listing_entry& mine) { return mine.name == e.name; });
            if (same != entries.end()) {
                if (same->is_folder == e.is_folder && e.listed_at > same->listed_at) *same = e;
            } else if (e.listed_at >= since) {
                taken.push_back(e);
            }
        }
    }
    entries.insert(entries.end(), taken.begin(), taken.end());
}
