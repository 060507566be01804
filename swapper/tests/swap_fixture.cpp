#include "swapper/tests/swap_fixture.hpp"

#include "swapper/update_list.hpp"
#include "platform/registry.hpp"

#include <bzlib.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace swapper::test {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < n; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// Starts `program` with `args` and the environment plus `extra_env`; standard error to `err_fd`
// when it is not negative.
pid_t spawn_program(const fs::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env, int err_fd)
{
    std::vector<std::string> argv_text { program.string() };
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace

temp_root::temp_root()
{
    std::string pattern = (fs::temp_directory_path() / "qmswaptest.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
    fs::create_directories(path_ / "var/log");
    ::setenv("QUILLMAP_ROOT", path_.c_str(), 1);
}

temp_root::~temp_root()
{
    ::unsetenv("QUILLMAP_ROOT");
    std::error_code ec;
    fs::remove_all(path_, ec);
}

struct signing_key::impl {
    EVP_PKEY* key = nullptr;
};

signing_key::signing_key() : impl_(std::make_unique<impl>())
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->key) != 1)
        throw std::runtime_error("Ed25519 key generation");
    EVP_PKEY_CTX_free(ctx);
}

signing_key::~signing_key() { EVP_PKEY_free(impl_->key); }

std::string signing_key::public_hex() const
{
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(impl_->key, raw, &len);
    return to_hex(raw, len);
}

std::vector<std::uint8_t> signing_key::sign(std::string_view message) const
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<std::uint8_t> signature(64);
    std::size_t len = signature.size();
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) != 1
        || EVP_DigestSign(ctx, signature.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size())
            != 1)
        throw std::runtime_error("Ed25519 signing");
    EVP_MD_CTX_free(ctx);
    return signature;
}

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return to_hex(digest, len);
}

std::string bz2_compress(std::string_view bytes)
{
    std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
    unsigned int len = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(bytes.data()),
                                 static_cast<unsigned int>(bytes.size()), 9, 0, 0)
        != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

std::string sample_bytes(std::size_t n, unsigned seed)
{
    std::string out;
    out.reserve(n);
    std::uint32_t x = seed * 2654435761u + 1;
    while (out.size() < n) {
        x = x * 1664525u + 1013904223u;
        out += "line " + std::to_string(x % 1000) + " of seed " + std::to_string(seed) + "\n";
    }
    out.resize(n);
    return out;
}

void write_file(const fs::path& path, std::string_view bytes, mode_t mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod(path.c_str(), mode);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_signed_list(const fs::path& update_folder, const std::map<std::string, std::string>& installed,
                       const signing_key& key, std::string_view extra)
{
    std::ostringstream ini;
    ini << "[FILES]\r\n";
    unsigned i = 1;
    for (const auto& [name, bytes] : installed) ini << i++ << "=" << name << "\r\n";
    for (const auto& [name, bytes] : installed)
        ini << "[" << name << "]\r\nVERSION=1, 0, 0, 2\r\nSHA256=" << sha256_hex(bytes) << "\r\n";
    ini << extra;
    const std::string text = ini.str();
    write_file(update_folder / std::string(update_list_name), text);
    auto signature = key.sign(text);
    write_file(update_folder / std::string(update_signature_name),
               std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

void set_configured_key(std::string_view hex)
{
    auto key = platform::registry_key::create(platform::registry_hive::local_machine, settings_key);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_string(public_key_value, std::u16string(hex.begin(), hex.end())));
}

std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const auto rel = fs::relative(e.path(), folder).string();
        if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) out[rel] = read_file(e.path());
        else out[rel] = "<dir>";
    }
    return out;
}

installed_service::installed_service(const fs::path& program) : program_(program)
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    if (!scm) throw std::runtime_error("service manager: " + ec.message());
    auto service = scm->create_service("qmsvc", "Quillmap Service", platform::service_access::all,
                                       platform::service_type::own_process, platform::start_type::demand_start,
                                       platform::error_control_normal, program.string(), ec);
    if (!service) throw std::runtime_error("create service: " + ec.message());
}

installed_service::~installed_service()
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    auto service = scm ? scm->open_service("qmsvc", platform::service_access::all, ec) : std::nullopt;
    if (!service) return;
    auto now = service->query_status(ec);
    if (now && now->pid > 0) ::kill(now->pid, SIGKILL);
}

void installed_service::start()
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    auto service = scm->open_service("qmsvc", platform::service_access::all, ec);
    ASSERT_TRUE(service && service->start(ec)) << ec.message();
    ASSERT_TRUE(wait_for(platform::service_state::running));
}

platform::service_status installed_service::status() const
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    auto service = scm->open_service("qmsvc", platform::service_access::all, ec);
    auto now = service ? service->query_status(ec) : std::nullopt;
    return now.value_or(platform::service_status {});
}

bool installed_service::wait_for(platform::service_state state) const
{
    for (int i = 0; i < 500; ++i) {
        if (status().state == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int run_program(const fs::path& program, const std::vector<std::string>& args, std::string* err,
                const std::vector<std::string>& extra_env)
{
    char err_path[] = "/tmp/qmswaperr.XXXXXX";
    int err_fd = ::mkstemp(err_path);
    pid_t pid = spawn_program(program, args, extra_env, err_fd);
    ::close(err_fd);
    int code = pid > 0 ? wait_program(pid) : -1;
    if (err) *err = read_file(err_path);
    ::unlink(err_path);
    return code;
}

pid_t start_program(const fs::path& program, const std::vector<std::string>& args)
{
    return spawn_program(program, args, {}, -1);
}

int wait_program(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_for_file(const fs::path& path)
{
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace swapper::test
