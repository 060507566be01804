#pragma once
// The home page, opened with a form posted to it. The desktop hands a browser an address but no
// post data, so the form goes into a small page of the user's own that posts it as it loads; the
// browser opens that page.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr std::string_view home_page_address = "https://quillmap.example/";
inline constexpr std::string_view home_page_file_name = "home_page.html";

using form_fields = std::vector<std::pair<std::string, std::string>>;

// What the home page is told: the product, its version (empty when unknown) and the language of
// the texts shown (0 English, 1 Korean).
form_fields HomePageForm(std::string_view version, int language);

// A page that posts `fields` (application/x-www-form-urlencoded, UTF-8) to `address` when it loads,
// with a button for a browser that runs no scripts. Every text is escaped for HTML.
std::string HomePagePostPage(std::string_view address, const form_fields& fields);

// Writes that page to `folder` / home_page.html (owner-only, replacing the last one); its path, or
// nullopt when it could not be written.
std::optional<std::filesystem::path> WriteHomePagePost(const std::filesystem::path& folder, std::string_view address,
                                                       const form_fields& fields);
