// qmreg: the registry stand-in from a shell (see reg_tool.hpp).

#include "platform/qmreg/reg_tool.hpp"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const qmreg::outcome result = qmreg::run(args, ::geteuid());
    std::fwrite(result.out.data(), 1, result.out.size(), stdout);
    std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    return result.exit_code;
}
