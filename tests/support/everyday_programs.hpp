// Everyday programs on a mounted drive, shared by the WebDAV and FTP drive tests: times and modes
// set with touch, chmod and os.utime; rsync -a run twice; make after touch and after changes in one
// second; a program compiled on the drive. Failures are reported through gtest.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

struct shell_output {
    int status = -1;
    std::string out; // standard output and error
};

// Runs command with sh -c (at most five minutes), from folder `in` when given.
shell_output shell(const std::string& command, const std::filesystem::path& in = {});
// A path quoted for sh.
std::string sh_quoted(const std::filesystem::path& p);

// Every entry below folder with its kind and size, one line each, sorted: two trees that agree
// give the same text.
std::string tree_listing(const std::filesystem::path& folder);

// Waits until what was done on the drive has reached the server and the drive lists the server's
// view again.
using settle_fn = std::function<void()>;

// On folder (empty, on the drive): each way a program sets times or a mode is seen by stat at once
// and still after settle.
void check_set_times_and_modes(const std::filesystem::path& folder, const settle_fn& settle);

// rsync -a of a local tree (made in scratch) into folder twice: the second run sends nothing.
// with_dot_files: the tree holds names starting with a dot.
void check_rsync_twice(const std::filesystem::path& scratch, const std::filesystem::path& folder, const settle_fn& settle,
                       bool with_dot_files = true);

// A C program built with make on folder runs; make leaves it alone after settle and builds it
// again after its source is touched.
void check_make_after_touch(const std::filesystem::path& folder, const settle_fn& settle);

// Within one second, as on a local disk: a file written after another shows the later modification
// time to the nanosecond, also after a touch, and still after settle; make relinks a program after
// a header changed in the second it was built, and the program prints the new text.
void check_changes_in_one_second_keep_their_order(const std::filesystem::path& folder, const settle_fn& settle);

}  // namespace testsupport
