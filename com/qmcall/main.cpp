// qmcall: calls the members of automation objects by name, from the command line or a script.
//
//   qmcall PROGID MEMBER [ARG...]     call a member (see script.hpp for arguments and output)
//   qmcall PROGID MEMBER=VALUE        set a property
//   qmcall --script FILE              run a script of statements; "-" reads standard input
//   qmcall --register LIBRARY         register the classes of an in-process server library
//   qmcall --unregister LIBRARY       remove them
//
// The exit status is 0 when every statement succeeded, 1 when one failed, 2 for a bad command line.

#include "com/qmcall/script.hpp"
#include "com/qmcall/value_text.hpp"
#include "com/runtime/hresult.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using com::HRESULT;

int usage()
{
    std::cerr << "usage: qmcall PROGID MEMBER [ARG...]\n"
                 "       qmcall PROGID MEMBER=VALUE\n"
                 "       qmcall --script FILE|-\n"
                 "       qmcall --register LIBRARY | --unregister LIBRARY\n";
    return 2;
}

int self_register(const std::string& library, const char* entry)
{
    std::error_code ec;
    const auto path = std::filesystem::absolute(library, ec);
    void* handle = ec ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::cerr << "qmcall: " << library << ": " << ::dlerror() << '\n';
        return 1;
    }
    auto fn = reinterpret_cast<HRESULT (*)()>(::dlsym(handle, entry));
    const HRESULT h = fn ? fn() : com::CO_E_ERRORINDLL;
    ::dlclose(handle);
    if (com::failed(h)) {
        std::cerr << "qmcall: " << entry << ": " << qmcall::hresult_text(h) << '\n';
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--register") return self_register(args[1], "DllRegisterServer");
    if (args.size() == 2 && args[0] == "--unregister") return self_register(args[1], "DllUnregisterServer");

    qmcall::script run(std::cout, std::cerr);
    if (args.size() == 2 && args[0] == "--script") {
        if (args[1] == "-") return run.run_all(std::cin) ? 0 : 1;
        std::ifstream in(args[1]);
        if (!in) {
            std::cerr << "qmcall: cannot read " << args[1] << '\n';
            return 2;
        }
        return run.run_all(in) ? 0 : 1;
    }
    if (args.size() < 2 || args[0].starts_with("--")) return usage();

    if (!run.run({ "new", "object", args[0] })) return 1;
    std::vector<std::string> statement;
    if (auto eq = args[1].find('='); eq != std::string::npos && args.size() == 2)
        statement = { "put", "object", args[1].substr(0, eq), args[1].substr(eq + 1) };
    else {
        statement = { "call", "object" };
        statement.insert(statement.end(), args.begin() + 1, args.end());
    }
    return run.run(statement) ? 0 : 1;
}
