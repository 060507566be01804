/*
 * Turns form fields into a page that submits itself by POST as it loads, and writes that page
 * atomically under one fixed name in the given folder, each call replacing the page before.
 */
#include "gui/about/home_page.hpp"

#include "desktop/atomic_file.hpp"

#include <cstdint>
#include <span>

namespace {

// Replaces the five characters that matter in HTML text and quoted attributes; for example a<"b
// becomes a&lt;&quot;b. Every other byte, UTF-8 included, passes unchanged.
std::string EscapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

form_fields HomePageForm(std::string_view version, int language)
{
    // Any language other than 1 reports eng.
    return { { "product", "Quillmap" }, { "version", std::string(version) }, { "language", language == 1 ? "kor" : "eng" } };
}

std::string HomePagePostPage(std::string_view address, const form_fields& fields)
{
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Quillmap</title></head>\n"
                       "<body onload=\"document.forms[0].submit()\">\n<form method=\"post\" action=\""
        + EscapeHtml(address) + "\" enctype=\"application/x-www-form-urlencoded\" accept-charset=\"UTF-8\">\n";
    // Fields go out in vector order; a repeated name yields two inputs, and both are posted.
    for (const auto& [name, value] : fields)
        page += "<input type=\"hidden\" name=\"" + EscapeHtml(name) + "\" value=\"" + EscapeHtml(value) + "\">\n";
    page += "<noscript><input type=\"submit\" value=\"Quillmap\"></noscript>\n</form>\n</body></html>\n";
    return page;
}

std::optional<std::filesystem::path> WriteHomePagePost(const std::filesystem::path& folder, std::string_view address,
                                                       const form_fields& fields)
{
    // An empty folder writes nothing, so no page lands in the working directory under the bare
    // file name.
    if (folder.empty()) return std::nullopt;
    const std::string page = HomePagePostPage(address, fields);
    const std::filesystem::path file = folder / home_page_file_name;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(page.data());
    if (!WriteFileAtomically(file, std::span(bytes, page.size()))) return std::nullopt;
    return file;
}
