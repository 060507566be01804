// A cached folder listing of an FTP server: the folder's path, its entries and the server they
// came from, able to merge a newer listing into itself. Nothing in the service builds one.
#pragma once

#include <cstdint>
#include <vector>

#include "service/remote/ftp_listing_entry.hpp"
#include "service/remote/ftp_server_path.hpp"

struct ftp_dir_record {
    CServerPath path;
    std::vector<ftp::listing_entry> entries;
    ftp::server_record server;
    std::uint32_t word = 0;

    // Takes the entries of newer that this record lacks or holds in an older state: into an
    // empty record those listed at or after cut_off; else a newer entry replaces the first one of
    // its name when both are files or both folders and it was listed later, and a new name joins
    // when it was listed no earlier than this record's earliest entry (or now, when that is
    // earlier).
    void merge(const ftp_dir_record& newer, std::int64_t cut_off, std::int64_t now);
};
