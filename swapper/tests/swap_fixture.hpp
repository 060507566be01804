#pragma once
// Shared pieces of the swapper tests: the update fixture (a private root for every system path,
// signed update lists, bzip2 packing), and the service "qmsvc" installed from a test program.

#include "platform/service_manager.hpp"
#include "update/tests/update_fixture.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace swapper::test {

namespace fs = std::filesystem;

using update::test::bz2_compress;
using update::test::read_file;
using update::test::sample_bytes;
using update::test::set_configured_key;
using update::test::sha256_hex;
using update::test::signing_key;
using update::test::temp_root;
using update::test::wait_for_file;
using update::test::write_file;
using update::test::write_signed_list;

// Every file below `folder` with its bytes, links as "-> target".
std::map<std::string, std::string> snapshot(const fs::path& folder);

// The service "qmsvc" installed with `program` as its program file; stopped (or ended) at the end.
class installed_service {
public:
    explicit installed_service(const fs::path& program);
    ~installed_service();
    installed_service(const installed_service&) = delete;
    installed_service& operator=(const installed_service&) = delete;

    void start();
    platform::service_status status() const;
    bool wait_for(platform::service_state state) const;

private:
    fs::path program_;
};

// Runs `program` with `args` and waits; its standard error in `err`. The exit code, -1 when it
// did not exit normally.
int run_program(const fs::path& program, const std::vector<std::string>& args, std::string* err = nullptr,
                const std::vector<std::string>& extra_env = {});

// Starts `program` with `args` without waiting; its pid.
pid_t start_program(const fs::path& program, const std::vector<std::string>& args);
// Waits for a started program; its exit code, -1 when it did not exit normally.
int wait_program(pid_t pid);

} // namespace swapper::test
