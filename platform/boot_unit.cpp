#include "platform/boot_unit.hpp"

#include "platform/paths.hpp"
#include "platform/service_manager.hpp"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace platform::boot_unit {

namespace fs = std::filesystem;

namespace {

fs::path unit_dir() { return paths::under_root("/etc/systemd/system"); }

std::string unit_name(std::string_view service_name) { return "quillmap-" + std::string(service_name) + ".service"; }

// One word of a unit line in double quotes: quotes and backslashes escaped, "%" doubled so that
// systemd takes it as it stands (a program path and an assignment see no "$" expansion), control
// characters dropped.
std::string unit_word(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += c;
        out += c;
    }
    return out + "\"";
}

// Free text (the description): on one line, "%" doubled.
std::string one_line(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        if (c == '%') out += c;
        out += c;
    }
    return out;
}

} // namespace

bool systemd_runs() { return fs::is_directory(paths::under_root("/run/systemd/system")); }

fs::path unit_path(std::string_view service_name) { return unit_dir() / unit_name(service_name); }

fs::path wanted_by_link(std::string_view service_name)
{
    return unit_dir() / "multi-user.target.wants" / unit_name(service_name);
}

std::string unit_text(std::string_view service_name, std::string_view display_name, std::string_view image_path)
{
    std::string text = "[Unit]\nDescription=" + one_line(display_name.empty() ? service_name : display_name)
        + "\nWants=network-online.target\nAfter=network-online.target\n\n[Service]\nType=simple\n";
    text += "Environment=" + unit_word(std::string(service_marker) + "=" + std::string(service_name)) + "\n";
    if (const char* root = std::getenv("QUILLMAP_ROOT"); root && *root)
        text += "Environment=" + unit_word(std::string("QUILLMAP_ROOT=") + root) + "\n";
    text += "ExecStart=" + unit_word(image_path) + "\n";
    // The stop is the service's SIGTERM alone: processes it started as services of their own (the
    // driver) outlive it, as they do when the service manager stops it.
    text += "KillMode=process\n\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

bool install(std::string_view service_name, std::string_view display_name, std::string_view image_path,
             std::error_code& ec)
{
    ec.clear();
    const fs::path unit = unit_path(service_name);
    const fs::path link = wanted_by_link(service_name);
    fs::create_directories(link.parent_path(), ec);
    if (ec) return false;
    fs::path temp = unit;
    temp += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        out << unit_text(service_name, display_name, image_path);
        if (!out.flush()) {
            out.close();
            fs::remove(temp, ec);
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
    }
    fs::permissions(temp, fs::perms(0644), ec);
    if (!ec) fs::rename(temp, unit, ec);
    if (ec) {
        // A unit that could not be put in place leaves nothing of itself behind.
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    }
    // What "systemctl enable" makes: a link in the target's wants folder.
    fs::remove(link, ec);
    fs::create_symlink(unit, link, ec);
    return !ec;
}

bool remove(std::string_view service_name, std::error_code& ec)
{
    ec.clear();
    std::error_code link_ec, unit_ec;
    fs::remove(wanted_by_link(service_name), link_ec);
    fs::remove(unit_path(service_name), unit_ec);
    ec = link_ec ? link_ec : unit_ec;
    return !ec;
}

} // namespace platform::boot_unit
