// File calls made in a child process, as another program would make them on a drive, each within a
// time limit: a call that does not end in time is a hung caller (the child is killed), told apart
// from one that failed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// What a child saw listing a folder: its errno (0: listed) and the names, "." and ".." left out.
struct child_listing {
    int error = 0;
    std::vector<std::string> names;
};

// Lists path with opendir and readdir; nullopt when the child did not finish within the limit.
std::optional<child_listing> list_in_child(const std::filesystem::path& path,
                                           std::chrono::seconds limit = std::chrono::seconds(120));

// What a child saw reading a whole file: its errno (0: read to the end) and the bytes.
struct child_read {
    int error = 0;
    std::string bytes;
};

// Opens and reads path to its end; nullopt when the child did not finish within the limit.
std::optional<child_read> read_in_child(const std::filesystem::path& path,
                                        std::chrono::seconds limit = std::chrono::seconds(60));

// Writes bytes at offset 0 through the descriptor fd (opened by the caller) from a child that
// first becomes the user uid with all of that user's ids (and none of root's capabilities; 0 stays
// root): its errno (0: all written), nullopt when it did not finish within the limit.
std::optional<int> write_as_user_in_child(int fd, uid_t uid, const std::string& bytes,
                                          std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace testsupport
