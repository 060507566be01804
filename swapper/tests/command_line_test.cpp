/*
 * Checks parse_command_line against a table of argument lists, comparing the variant alternative
 * it returns and, for swap commands, the two folders and the stop flag.
 */
#include "swapper/command_line.hpp"

#include <gtest/gtest.h>

namespace swapper {
namespace {

struct case_row {
    const char* what;
    std::vector<std::string> args;
    int kind; // variant index: 0 nothing, 1 stop, 2 swap
    bool stop_service;
};

TEST(SwapperCommandLine, FormsAndFlag)
{
    // The rows read the flag as a leading integer: any non-zero value, even after a space or
    // before text, stops the service; text without digits reads as zero; and _swap_ with only two
    // folders gives nothing.
    const case_row rows[] = {
        { "no arguments", {}, 0, false },
        { "stop", { "stop" }, 1, false },
        { "stop ignores the rest", { "stop", "x", "y" }, 1, false },
        { "stop is exact", { "STOP" }, 0, false },
        { "swap with flag 1", { "_swap_", "/u", "/i", "1" }, 2, true },
        { "swap with flag 0", { "_swap_", "/u", "/i", "0" }, 2, false },
        { "any non-zero number stops", { "_swap_", "/u", "/i", " -7" }, 2, true },
        { "digits then text read as the digits", { "_swap_", "/u", "/i", "2abc" }, 2, true },
        { "text reads as zero", { "_swap_", "/u", "/i", "yes" }, 2, false },
        { "extra arguments are ignored", { "_swap_", "/u", "/i", "1", "more" }, 2, true },
        { "two folders only", { "_swap_", "/u", "/i" }, 0, false },
        { "unknown word", { "swap", "/u", "/i", "1" }, 0, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        command c = parse_command_line(row.args);
        // ASSERT ends the whole test at the first row whose kind differs, so any later rows go
        // unchecked.
        ASSERT_EQ(c.index(), static_cast<std::size_t>(row.kind));
        if (auto* s = std::get_if<swap_command>(&c)) {
            EXPECT_EQ(s->update_folder, "/u");
            EXPECT_EQ(s->install_folder, "/i");
            EXPECT_EQ(s->stop_service, row.stop_service);
        }
    }
}

} // namespace
} // namespace swapper
