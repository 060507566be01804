/*
 * Runs swapper_main on the arguments after the program name and returns its code.
 */
#include "swapper/swapper_main.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return swapper::swapper_main(args);
}
