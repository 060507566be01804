/*
 * Builds every file-system location from a fixed system path, rebased under the QUILLMAP_ROOT
 * folder when that variable is set. It also maps pipe names, drive numbers and Windows file names
 * onto those locations. Each function reads the environment afresh, so a change to the variable
 * takes effect on the next call.
 */
#include "platform/paths.hpp"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

namespace platform::paths {

namespace fs = std::filesystem;

namespace {

struct file_name_entry {
    const char* windows;
    const char* linux_name;
};

// Several Windows names may lead to the same Linux file; only the Windows column is matched.
constexpr file_name_entry file_names[] = {
    {"qmsvc.exe", "qmsvc"},
    {"qmfs.sys", "qmfs"},
    {"quillmap.exe", "quillmap"},
    {"qmswapper.exe", "qmswapper"},
    {"qmgui.dll", "libqmgui.so"},
    {"qmapi.dll", "libqmapi.so"},
    {"quillmapusr.dll", "libqmapi.so"},
    {"qmcom.dll", "libqmcom.so"},
    {"lang_eng.dll", "lang_eng.rcc"},
    {"lang_kor.dll", "lang_kor.rcc"},
};

std::string env(const char* name)
{
    // An unset variable and one set to an empty string both give an empty result.
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace

fs::path root()
{
    return env("QUILLMAP_ROOT");
}

fs::path under_root(const fs::path& system_path)
{
    const fs::path r = root();
    if (r.empty())
        return system_path;
    // relative_path drops the leading '/', so /run/x under root /tmp/t becomes /tmp/t/run/x.
    // Joining the absolute path itself would replace the root instead.
    return r / system_path.relative_path();
}

fs::path state_dir() { return under_root("/var/lib/quillmap"); }
fs::path run_dir() { return under_root("/run/quillmap"); }
fs::path cache_dir() { return under_root("/var/cache/quillmap"); }
fs::path log_file() { return under_root("/var/log/qmsvc.log"); }
fs::path registry_dir() { return state_dir() / "registry"; }
fs::path pipe_dir() { return run_dir() / "pipe"; }
fs::path device_path() { return run_dir() / "qmfs"; }
fs::path volumes_dir() { return run_dir() / "dev"; }
fs::path scm_dir() { return run_dir() / "scm"; }
fs::path default_drive_root() { return under_root("/media/quillmap"); }

fs::path user_registry_dir()
{
    fs::path config = env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, falling back to
    // HOME and then to /root.
    if (config.empty() || !config.is_absolute()) {
        fs::path home = env("HOME");
        if (home.empty())
            home = "/root";
        config = home / ".config";
    }
    // The user folder is rebased too, so with QUILLMAP_ROOT set the user registry also lies inside
    // it.
    return under_root(config / "quillmap" / "registry");
}

std::optional<fs::path> pipe_path(std::string_view name)
{
    // The prefix is matched without regard to case, and a name without it is taken as it stands.
    constexpr std::string_view prefix = "\\\\.\\pipe\\";
    if (name.size() >= prefix.size()
        && strncasecmp(name.data(), prefix.data(), prefix.size()) == 0)
        name.remove_prefix(prefix.size());
    // Backslashes are kept as ordinary name characters; only names that could reach the folder
    // itself, its parent or beyond are refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos
        || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    return pipe_dir() / std::string(name);
}

fs::path volume_path(unsigned drive_index)
{
    char name[32];
    // %04u sets a minimum width: drive 3 gives CVDrv0003, while 12345 gives CVDrv12345.
    std::snprintf(name, sizeof name, "CVDrv%04u", drive_index);
    return volumes_dir() / name;
}

std::optional<std::string> linux_file_name(std::string_view windows_name)
{
    for (const auto& e : file_names) {
        const std::string_view w = e.windows;
        // Comparing sizes first makes strncasecmp compare whole names, so a mere prefix never
        // matches.
        if (w.size() == windows_name.size()
            && strncasecmp(w.data(), windows_name.data(), w.size()) == 0)
            return std::string(e.linux_name);
    }
    return std::nullopt;
}

fs::path program_dir()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // A link that cannot be read gives an empty path rather than an error.
    return ec ? fs::path() : exe.parent_path();
}

} // namespace platform::paths
