#include "gui/app/startup.hpp"

#include "gui/app/api_result_text.hpp"
#include "platform/codepage.hpp"
#include "platform/paths.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

bool ShowMainWindowAtStart(std::span<const std::string_view> arguments)
{
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (arguments[i] == "-tray")
            return false;
    return true;
}

fs::path InstanceLock::DefaultFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path folder = runtime && *runtime == '/' ? fs::path(runtime) : fs::temp_directory_path();
    return platform::paths::under_root(folder);
}

std::optional<InstanceLock> InstanceLock::Acquire(const fs::path& folder)
{
    fs::path dir = folder.empty() ? DefaultFolder() : folder;
    std::error_code ec;
    if (fs::create_directories(dir, ec))
        fs::permissions(dir, fs::perms::owner_all, ec);
    // Per user, as a session-local mutex is.
    fs::path file = dir / ("QuillmapPE_APP." + std::to_string(::getuid()) + ".lock");
    platform::unique_fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Only a lock another process holds means another instance; a lock file that cannot be made
    // leaves the program running unchecked rather than turned away with a wrong message.
    if (!fd)
        return InstanceLock(platform::unique_fd());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;
    return InstanceLock(std::move(fd));
}

std::u16string StartupFailureText(int code)
{
    if (code == -1)
        return u"Error initializing Quillmap. Please try again. If the problem persists please "
               u"reinstall Quillmap.";
    return std::u16string(ApiResultText(code)) + u"\n(Error code: " + platform::utf8_to_utf16(std::to_string(code))
         + u")";
}
