// qm_random_ops: the random-operation checker against any mounted folder, run by hand.
//   qm_random_ops TARGET REFERENCE [--seed N] [--ops N] [--server DIR] [--settle SECONDS] [--no-folder-replace]
//                 [--no-dot-names]
// TARGET and REFERENCE must be empty folders; REFERENCE on a local disk. With --server, the
// folder where the server keeps TARGET's files is compared with the reference after SECONDS
// (default 0) for uploads to finish. --no-folder-replace: never rename a folder onto an existing
// folder (for targets that refuse it). --no-dot-names: no name starts with a dot (for targets whose
// listings leave them out). Exit 0 when nothing differed.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "tests/random_ops/checker.hpp"

namespace {

int usage()
{
    std::fputs("usage: qm_random_ops TARGET REFERENCE [--seed N] [--ops N] [--server DIR] [--settle SECONDS]\n                     [--no-folder-replace] [--no-dot-names]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return usage();
    random_ops::check_options options;
    std::filesystem::path target = argv[1], reference = argv[2], server;
    unsigned settle = 0;
    try {
        for (int i = 3; i < argc; i += 2) {
            if (std::string_view(argv[i]) == "--no-folder-replace") {
                options.replace_folders = false;
                --i;
                continue;
            }
            if (std::string_view(argv[i]) == "--no-dot-names") {
                options.dot_names = false;
                --i;
                continue;
            }
            if (i + 1 >= argc) return usage();
            std::string_view flag = argv[i];
            std::string value = argv[i + 1];
            if (flag == "--seed") options.seed = std::stoull(value);
            else if (flag == "--ops") options.operations = std::stoull(value);
            else if (flag == "--server") server = value;
            else if (flag == "--settle") settle = static_cast<unsigned>(std::stoul(value));
            else return usage();
        }
    } catch (const std::exception&) {
        return usage();
    }
    if (!server.empty())
        options.server_side = [&] {
            std::this_thread::sleep_for(std::chrono::seconds(settle));
            return server;
        };
    random_ops::posix_folder folder(target);
    auto report = random_ops::run_check(folder, target, reference, options);
    std::printf("seed %llu: %s\n", static_cast<unsigned long long>(options.seed), report.summary().c_str());
    return report.passed() ? 0 : 1;
}
