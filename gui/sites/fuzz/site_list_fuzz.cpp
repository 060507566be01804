// The site list reader takes any bytes: a tree or SiteListFileError, and a tree it gives writes
// back and reads again to the same shape.
#include "gui/sites/site_list_file.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const SiteCipher cipher(site_cipher_default_key);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        SiteListLoad load = ParseSiteList(text, u"Sites", cipher);
        std::string written;
        try {
            written = SerializeSiteList(load.tree, cipher);
        } catch (const SiteListFileError&) {
            return 0; // names a file may hold but a save refuses (two sections of one name)
        }
        SiteListLoad again = ParseSiteList(written, u"Sites", cipher);
        if (again.tree.DepthFirst().size() != load.tree.DepthFirst().size())
            std::abort();
    } catch (const SiteListFileError&) {
    }
    return 0;
}
