/*
 * Reads or writes a whole file in binary mode, so bytes pass unchanged; neither function reports a
 * failure to its caller.
 */
#include "tests/support/file_bytes.hpp"

#include <fstream>
#include <sstream>

namespace testsupport {

std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace testsupport
