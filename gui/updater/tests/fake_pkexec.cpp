// A stand-in for pkexec, which the tests install setuid root on the PATH of a user's updater. It
// records who asked to run what in "pkexec.log" beside itself, answers as the file "pkexec.answer"
// beside itself says ("allow" runs the program; anything else is a dismissed request, exit code 126
// as pkexec gives), and runs the program as root with the small environment pkexec leaves, plus
// PKEXEC_UID. QUILLMAP_ROOT, the tests' private root, is kept so the program finds the same root.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    std::error_code ec;
    const fs::path folder = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) return 127;
    const uid_t caller = ::getuid();
    {
        std::ofstream log(folder / "pkexec.log", std::ios::app);
        log << caller;
        for (int i = 1; i < argc; ++i) log << ' ' << argv[i];
        log << '\n';
    }
    std::ifstream answer_file(folder / "pkexec.answer");
    const std::string answer((std::istreambuf_iterator<char>(answer_file)), std::istreambuf_iterator<char>());
    if (answer.rfind("allow", 0) != 0) return 126;
    if (argc < 2) return 127;

    std::vector<std::string> env { "PKEXEC_UID=" + std::to_string(caller), "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                   "HOME=/root", "USER=root", "LOGNAME=root" };
    for (const char* name : { "DISPLAY", "XAUTHORITY", "LANG", "QUILLMAP_ROOT" })
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) return 127;
    ::execve(argv[1], argv + 1, envp.data());
    return 127;
}
