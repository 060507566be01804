/*
 * Loads and saves the site tree as an INI file with one section per item. Reading parses the text
 * with ProfileFile and then reads each section, in file order, into a SiteInfo. Each record goes
 * under the item that FindItemByName returns for its Parent key, or at the top level when none is
 * returned. Credentials are deciphered with the given SiteCipher, and one that can't be read
 * becomes an empty field plus a warning instead of an error. Writing walks tree.DepthFirst() and
 * names each section after its item, with the parent's name in Parent. A missing file, or one with
 * no sections, gives a single top-level folder.
 */
#include "gui/sites/site_list_file.hpp"

#include "desktop/app_folders.hpp"
#include "desktop/atomic_file.hpp"
#include "gui/sites/profile_file.hpp"
#include "platform/bytes.hpp"
#include "platform/codepage.hpp"

#include <fstream>

namespace fs = std::filesystem;

namespace {

std::u16string Wide(std::string_view ansi)
{
    // Text that isn't valid in the ANSI code page is taken as UTF-8.
    return platform::decode(ansi, platform::cp_acp).value_or(platform::utf8_to_utf16(ansi));
}

std::string Ansi(std::u16string_view wide)
{
    // If the code page can't hold a character, the whole text becomes UTF-8.
    return platform::encode(wide, platform::cp_acp).value_or(platform::utf16_to_utf8(wide));
}

std::u16string ReadCredential(const ProfileSection& section, std::string_view key, const SiteCipher& cipher,
                              std::vector<std::string>& warnings)
{
    // A missing key reads as empty text, which deciphers to empty text with no warning.
    auto text = cipher.DecryptSiteText(section.GetString(key));
    if (!text) {
        warnings.push_back("[" + section.name + "] " + std::string(key)
                           + ": not readable with this key, left empty");
        return {};
    }
    return *text;
}

// These defaults apply to a missing key or to one without a leading number; unlike a new record,
// IsSave and IsFolder default to 0 here.
SiteInfo ReadRecord(const ProfileSection& s, const SiteCipher& cipher, std::vector<std::string>& warnings)
{
    SiteInfo info;
    info.SetName(Wide(s.GetString("Name")));
    info.SetAddr(Wide(s.GetString("Addr")));
    info.SetID(ReadCredential(s, "ID", cipher, warnings));
    info.SetPWD(ReadCredential(s, "PWD", cipher, warnings));
    info.SetDrive(Wide(s.GetString("Drive")));
    info.Type = s.GetInt("Type", 0);
    info.Port = s.GetInt("Port", 21);
    info.IsSave = s.GetInt("IsSave", 0);
    info.IsFolder = s.GetInt("IsFolder", 0);
    info.IsRun = s.GetInt("IsRun", 0);
    info.IsAnnoy = s.GetInt("IsAnnoy", 0);
    info.IsPassive = s.GetInt("IsPassive", 0);
    info.IsRemainCon = s.GetInt("IsRemainCon", 1);
    info.IsBoot = s.GetInt("IsBoot", 0);
    info.ConnTime = s.GetInt("ConnTime", 10);
    info.ConnNum = s.GetInt("ConnNum", 3);
    info.TransType = s.GetInt("TransType", 0);
    return info;
}

// Any nonzero value is stored as 1.
const char* Flag(int v) { return v ? "1" : "0"; }

} // namespace

SiteListLoad ParseSiteList(std::string_view text, std::u16string_view emptyTreeName, const SiteCipher& cipher)
{
    ProfileFile profile;
    try {
        profile = ProfileFile::Parse(text);
    } catch (const ProfileError& e) {
        throw SiteListFileError(std::string("not a site list file: ") + e.what());
    }
    SiteListLoad load;
    // An empty file, or one holding only blanks and comments, gives one top-level folder named
    // emptyTreeName.
    if (profile.Sections().empty()) {
        // All zero but IsFolder, Port and Name.
        SiteInfo folder{};
        folder.Port = folder.IsSave = folder.IsRemainCon = folder.ConnTime = folder.ConnNum = 0;
        folder.IsFolder = 1;
        folder.Port = 1;
        folder.SetName(emptyTreeName);
        // The top-level image, as the folder has once it is stored and loaded again.
        load.tree.InsertItem(nullptr, std::move(folder), SiteTree::image_top);
        return load;
    }
    for (const ProfileSection& section : profile.Sections()) {
        // Every section needs a Name key, even an empty one; without it the whole file is refused.
        if (!section.Find("Name"))
            throw SiteListFileError("not a site list file: section [" + section.name + "] has no Name key");
        // The Parent text is cut to the name limit, as stored names are, so that it can match one.
        SiteTree::Item* parent = SiteTree::FindItemByName(
            load.tree.FirstTopLevel(), SiteInfo::CutText(Wide(section.GetString("Parent")), SiteInfo::name_limit));
        SiteInfo info = ReadRecord(section, cipher, load.warnings);
        if (parent) {
            int image = info.IsFolder ? SiteTree::image_folder : SiteTree::image_site;
            SiteTree::Item* item = load.tree.InsertItem(parent, std::move(info), image);
            // Only sites, not folders, that sit below the top level and have IsRun set are listed
            // for connecting; top-level records never are.
            if (!item->info.IsFolder && item->info.IsRun)
                load.autoConnect.push_back(item);
        } else {
            // Without a parent the record goes to the top level with the top image, whether or not
            // it is a folder.
            load.tree.InsertItem(nullptr, std::move(info), SiteTree::image_top);
        }
    }
    return load;
}

SiteListLoad LoadSiteList(const fs::path& file, std::u16string_view emptyTreeName, const SiteCipher& cipher)
{
    std::ifstream in(file, std::ios::binary);
    // A file that can't be opened reads as empty text, which gives the single-folder tree.
    if (!in)
        return ParseSiteList({}, emptyTreeName, cipher);
    std::string text;
    char buffer[65536];
    // gcount covers the last short read, which sets failbit; the size is checked as the text
    // grows, so an oversized file stops early.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > ProfileFile::max_size)
            throw SiteListFileError(file.string() + ": not a site list file: larger than "
                                    + std::to_string(ProfileFile::max_size) + " bytes");
    }
    try {
        return ParseSiteList(text, emptyTreeName, cipher);
    } catch (const SiteListFileError& e) {
        // The path goes in front of the parse error's message.
        throw SiteListFileError(file.string() + ": " + e.what());
    }
}

std::string SerializeSiteList(const SiteTree& tree, const SiteCipher& cipher)
{
    ProfileFile profile;
    try {
        for (const SiteTree::Item* item : tree.DepthFirst()) {
            const SiteInfo& r = item->info;
            // Each section is named after its item, so names that match without regard to case, or
            // that wouldn't read back the same, throw here.
            ProfileSection& s = profile.AddSection(Ansi(r.Name));
            auto add = [&s](std::string_view key, std::string_view value) { ProfileFile::AddKey(s, key, value); };
            add("Parent", item->parent ? Ansi(item->parent->info.Name) : std::string());
            add("Name", Ansi(r.Name));
            add("Addr", Ansi(r.Addr));
            add("ID", cipher.EncryptSiteText(r.ID));
            // Without IsSave the password is written as empty.
            add("PWD", r.IsSave ? cipher.EncryptSiteText(r.PWD) : std::string());
            add("Drive", Ansi(r.Drive));
            add("Type", Flag(r.Type));
            add("Port", std::to_string(r.Port));
            add("IsSave", Flag(r.IsSave));
            add("IsFolder", Flag(r.IsFolder));
            add("IsRun", Flag(r.IsRun));
            add("IsAnnoy", Flag(r.IsAnnoy));
            add("IsPassive", Flag(r.IsPassive));
            add("IsRemainCon", Flag(r.IsRemainCon));
            add("IsBoot", Flag(r.IsBoot));
            add("ConnTime", std::to_string(r.ConnTime));
            add("ConnNum", std::to_string(r.ConnNum));
            add("TransType", std::to_string(r.TransType));
        }
    } catch (const ProfileError& e) {
        throw SiteListFileError(std::string("the site list cannot be written: ") + e.what());
    }
    return profile.Serialize();
}

void SaveSiteList(const SiteTree& tree, const fs::path& file, const SiteCipher& cipher)
{
    // Serializing comes first, so a name clash throws before the file is touched.
    std::string text = SerializeSiteList(tree, cipher);
    if (!WriteFileAtomically(file, platform::as_bytes(text)))
        throw SiteListFileError(file.string() + ": the site list file could not be written");
}

fs::path SiteListPath()
{
    fs::path folder = GetAppDataFolder();
    // With no app data folder the path is empty.
    return folder.empty() ? fs::path() : folder / site_list_file_name;
}

fs::path SiteListPathToRead(const fs::path& programFolder)
{
    fs::path own = SiteListPath();
    std::error_code error;
    // An error from exists counts as a missing file; the default file in the program folder is
    // read instead.
    if (!own.empty() && fs::exists(own, error))
        return own;
    return programFolder / site_list_default_file_name;
}
