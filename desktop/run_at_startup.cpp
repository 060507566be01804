#include "desktop/run_at_startup.hpp"

#include "desktop/app_folders.hpp"
#include "desktop/atomic_file.hpp"
#include "platform/bytes.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace {

// One argument of an Exec line: quoted, with the characters the Desktop Entry format reserves
// inside quotes escaped, then '%' doubled for the field codes and '\' doubled for the string rules.
std::string QuotedExecArgument(const std::string& arg)
{
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '%')
            out += '%';
        if (c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

fs::path RunEntryPath() { return UserConfigFolder() / "autostart" / "Quillmap.desktop"; }

std::string RunEntryText(const fs::path& program)
{
    return "[Desktop Entry]\nType=Application\nName=Quillmap\nExec=" + QuotedExecArgument(program.string())
         + " -tray\n";
}

void UpdateRunKey(bool runAtStartup, const fs::path& program)
{
    fs::path entry = RunEntryPath();
    std::error_code error;
    if (!runAtStartup) {
        fs::remove(entry, error);
        return;
    }
    fs::path exe = program.empty() ? fs::read_symlink("/proc/self/exe", error) : program;
    if (error || exe.empty() || exe.string().find('\n') != std::string::npos)
        return;
    if (!CreateDirectoryPath(entry.parent_path(), error))
        return;
    WriteFileAtomically(entry, platform::as_bytes(RunEntryText(exe)));
}
