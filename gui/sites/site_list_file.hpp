#pragma once
// The site list file "QMSites.ini": one INI section per tree item, depth-first, named by the
// item's Name, with the keys Parent, Name, Addr, ID, PWD, Drive, Type, Port, IsSave, IsFolder,
// IsRun, IsAnnoy, IsPassive, IsRemainCon, IsBoot, ConnTime, ConnNum and TransType in that order.

#include "gui/sites/site_cipher.hpp"
#include "gui/sites/site_tree.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view site_list_file_name = "QMSites.ini";
inline constexpr std::string_view site_list_default_file_name = "QMSites_default.ini";

class SiteListFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SiteListLoad {
    SiteTree tree;
    // Sites to connect once the main window runs, in file order: sites with IsRun placed under
    // a parent (a top-level site is never connected by itself).
    std::vector<SiteTree::Item*> autoConnect;
    // Values that could not be read (a credential that does not decipher), one line each.
    std::vector<std::string> warnings;
};

// The tree from the text of a site list. No section gives the single folder named
// emptyTreeName (Port 1, image 0). Throws SiteListFileError for a damaged or foreign file: not
// INI text, or a section without a Name key.
SiteListLoad ParseSiteList(std::string_view text, std::u16string_view emptyTreeName, const SiteCipher& cipher);
// The same from a file; a missing file reads as having no sections.
SiteListLoad LoadSiteList(const std::filesystem::path& file, std::u16string_view emptyTreeName,
                          const SiteCipher& cipher);

// The text of the tree. Throws SiteListFileError (writing nothing) when an item's Name cannot
// be a section name, or two items share one section (names equal but for letter case).
std::string SerializeSiteList(const SiteTree& tree, const SiteCipher& cipher);
// Replaces the file whole (temp file + rename, owner-only); throws SiteListFileError when the
// tree cannot be written or the file cannot be replaced, leaving the old file in place.
void SaveSiteList(const SiteTree& tree, const std::filesystem::path& file, const SiteCipher& cipher);

// GetAppDataFolder() + "QMSites.ini".
std::filesystem::path SiteListPath();
// The file the tree is read from at start: the user's own site list, or while there is none
// "QMSites_default.ini" in the program's folder (the next save writes the user's own file).
std::filesystem::path SiteListPathToRead(const std::filesystem::path& programFolder);
