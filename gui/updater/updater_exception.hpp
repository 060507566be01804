#pragma once
// Every failure of an update check is one CUpdaterException carrying the text the update log shows.

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace updater {

inline constexpr std::string_view error_creating_temp_folder = "Error creating temporary folder";
inline constexpr std::string_view error_connecting_server = "Error connecting server";
inline constexpr std::string_view error_parsing_version = "Error parsing version value";
inline constexpr std::string_view error_reading_version = "Error reading files version string";
inline constexpr std::string_view error_downloading_files = "Error downloading files";
inline constexpr std::string_view error_executing_swapper = "Error executing qmswapper.exe";

class CUpdaterException : public std::runtime_error {
public:
    explicit CUpdaterException(std::string_view message) : std::runtime_error(std::string(message)) { }

    // Copies the message into `buffer`, cut to fit with its terminating NUL.
    bool GetErrorMessage(char* buffer, std::size_t size) const
    {
        if (size == 0) return true;
        const std::size_t n = std::min(std::strlen(what()), size - 1);
        std::memcpy(buffer, what(), n);
        buffer[n] = '\0';
        return true;
    }
};

} // namespace updater
