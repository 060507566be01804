/*
 * Tests reading and writing the site list through SiteTree: the exact text of a section, round
 * trips through a file on disk, where sections land when their parent is missing or misplaced,
 * defaults for absent keys, the single folder given for an empty list, refusal of damaged files
 * and of trees that cannot be written, and the paths read and written. The helpers build site and
 * folder records from InitSiteInfo and reduce a tree to parent, name and image in depth-first
 * order for comparison.
 */
#include "desktop/tests/temp_root.hpp"
#include "gui/sites/site_list_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const SiteCipher cipher(site_cipher_default_key);

SiteInfo Site(std::u16string name)
{
    SiteInfo info = InitSiteInfo();
    // InitSiteInfo's record is a folder (IsFolder=1 in the expected text below), so a site clears
    // the flag.
    info.IsFolder = 0;
    info.SetName(name);
    return info;
}

SiteInfo Folder(std::u16string name)
{
    SiteInfo info = InitSiteInfo();
    info.SetName(name);
    return info;
}

struct Shape {
    std::u16string parent, name;
    int image;
    bool operator==(const Shape&) const = default;
};

std::vector<Shape> ShapeOf(const SiteTree& tree)
{
    std::vector<Shape> out;
    for (auto* item : tree.DepthFirst())
        out.push_back({item->parent ? item->parent->info.Name : u"", item->info.Name, item->image});
    return out;
}

std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

TEST(SiteListFile, SectionIsWrittenKeyByKey)
{
    SiteTree tree;
    auto* root = tree.InsertItem(nullptr, Folder(u"Sites"), SiteTree::image_top);
    SiteInfo work = Site(u"Work");
    work.SetAddr(u"ftp.example");
    work.SetID(u"user");
    work.SetPWD(u"password");
    work.SetDrive(u"Z:");
    work.Type = 7;
    work.Port = 2121;
    work.IsRun = 5;
    work.IsPassive = 1;
    work.ConnTime = 60;
    work.TransType = 2;
    work.DisconnectCmdId = 41001;
    tree.InsertItem(root, work, SiteTree::image_site);
    // Type 7 and IsRun 5 are written as 1, DisconnectCmdId is not written at all, and ID and PWD
    // appear as the cipher's stored forms of "user" and "password".
    EXPECT_EQ(SerializeSiteList(tree, cipher),
              "[Sites]\r\nParent=\r\nName=Sites\r\nAddr=\r\nID=\r\nPWD=\r\nDrive=\r\nType=0\r\nPort=21\r\n"
              "IsSave=1\r\nIsFolder=1\r\nIsRun=0\r\nIsAnnoy=0\r\nIsPassive=0\r\nIsRemainCon=1\r\nIsBoot=0\r\n"
              "ConnTime=10\r\nConnNum=3\r\nTransType=0\r\n"
              "[Work]\r\nParent=Sites\r\nName=Work\r\nAddr=ftp.example\r\nID=DE0710A0E5A2ED3E\r\n"
              "PWD=F292F9D316C82E2A\r\nDrive=Z:\r\nType=1\r\nPort=2121\r\nIsSave=1\r\nIsFolder=0\r\nIsRun=1\r\n"
              "IsAnnoy=0\r\nIsPassive=1\r\nIsRemainCon=1\r\nIsBoot=0\r\nConnTime=60\r\nConnNum=3\r\nTransType=2\r\n");
}

TEST(SiteListFile, NestedTreeRoundTrips)
{
    TempRoot root;
    SiteTree tree;
    auto* top = tree.InsertItem(nullptr, Folder(u"Sites"), SiteTree::image_top);
    auto* office = tree.InsertItem(top, Folder(u"Office"), SiteTree::image_folder);
    auto* deeper = tree.InsertItem(office, Folder(u"Archiv ü"), SiteTree::image_folder);
    SiteInfo dav = Site(u"Dav");
    dav.Type = 1;
    dav.Port = 8080;
    dav.SetAddr(u"dav.example");
    dav.SetID(u"пользователь");
    dav.SetPWD(u" secret ");
    dav.IsAnnoy = 1;
    dav.IsRemainCon = 0;
    dav.IsBoot = 1;
    dav.ConnNum = 10;
    tree.InsertItem(deeper, dav, SiteTree::image_site);
    SiteInfo ftp = Site(u"Ftp");
    ftp.SetAddr(u"ftp.example");
    ftp.SetID(u"anonymous");
    ftp.SetPWD(u"guest@");
    ftp.IsRun = 1;
    tree.InsertItem(office, ftp, SiteTree::image_site);
    tree.InsertItem(top, Site(u"Loose"), SiteTree::image_site);

    fs::path file = root.dir() / "QMSites.ini";
    SaveSiteList(tree, file, cipher);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SiteListLoad load = LoadSiteList(file, u"Sites", cipher);
    EXPECT_TRUE(load.warnings.empty());
    // Shapes and every record match, including the non-ASCII folder name, the Cyrillic ID and the
    // blank-edged password.
    EXPECT_EQ(ShapeOf(load.tree), ShapeOf(tree));
    auto original = tree.DepthFirst();
    auto loaded = load.tree.DepthFirst();
    ASSERT_EQ(loaded.size(), original.size());
    for (std::size_t i = 0; i < loaded.size(); ++i)
        EXPECT_EQ(loaded[i]->info, original[i]->info) << i;
    // Only Ftp has IsRun, and it sits under Office, so it is the one site queued.
    ASSERT_EQ(load.autoConnect.size(), 1u);
    EXPECT_EQ(load.autoConnect[0]->info.Name, u"Ftp");
    // Serializing the loaded tree gives back the file's bytes exactly.
    EXPECT_EQ(SerializeSiteList(load.tree, cipher), ReadText(file));
}

TEST(SiteListFile, PasswordNotSavedIsWrittenEmpty)
{
    SiteTree tree;
    auto* top = tree.InsertItem(nullptr, Folder(u"Sites"), SiteTree::image_top);
    SiteInfo site = Site(u"NoSave");
    site.SetID(u"user");
    site.SetPWD(u"password");
    site.IsSave = 0;
    tree.InsertItem(top, site, SiteTree::image_site);
    std::string text = SerializeSiteList(tree, cipher);
    // The ID is still enciphered; only the password is dropped when IsSave is 0.
    EXPECT_NE(text.find("\r\nID=DE0710A0E5A2ED3E\r\nPWD=\r\n"), std::string::npos);
    SiteListLoad load = ParseSiteList(text, u"Sites", cipher);
    EXPECT_EQ(load.tree.DepthFirst()[1]->info.PWD, u"");
    EXPECT_EQ(load.tree.DepthFirst()[1]->info.ID, u"user");
}

TEST(SiteListFile, PlacementFollowsTheFirstTopLevelItem)
{
    // Child before its parent, a child of the second top-level item, a top-level IsRun site.
    SiteListLoad load = ParseSiteList("[Sites]\nName=Sites\nIsFolder=1\n"
                                      "[Early]\nParent=Later\nName=Early\nIsRun=1\n"
                                      "[Later]\nParent=Sites\nName=Later\nIsFolder=1\n"
                                      "[Run]\nParent=Later\nName=Run\nIsRun=1\n"
                                      "[Second]\nName=Second\nIsFolder=1\n"
                                      "[Under2]\nParent=Second\nName=Under2\n"
                                      "[NoRun]\nParent=Sites\nName=NoRun\nIsFolder=1\nIsRun=1\n",
                                      u"Sites", cipher);
    // Parents are looked for only within the first top-level item's branch. Early comes before
    // Later exists, and Under2's parent Second is itself top-level, so both end up at the top, and
    // every top-level item gets image 2. NoRun is a folder, so its IsRun is ignored. Early is
    // top-level, which leaves Run as the only site to connect.
    EXPECT_EQ(ShapeOf(load.tree), (std::vector<Shape>{{u"", u"Sites", 2},
                                                      {u"Sites", u"Later", 1},
                                                      {u"Later", u"Run", 0},
                                                      {u"Sites", u"NoRun", 1},
                                                      {u"", u"Early", 2},
                                                      {u"", u"Second", 2},
                                                      {u"", u"Under2", 2}}));
    ASSERT_EQ(load.autoConnect.size(), 1u);
    EXPECT_EQ(load.autoConnect[0]->info.Name, u"Run");
}

TEST(SiteListFile, MissingKeysTakeTheirDefaults)
{
    SiteListLoad load = ParseSiteList("[Sites]\nName=Sites\n", u"Sites", cipher);
    const SiteInfo& r = load.tree.DepthFirst()[0]->info;
    // A missing IsFolder or IsSave reads as 0, unlike InitSiteInfo, while Port, IsRemainCon,
    // ConnTime and ConnNum take the values InitSiteInfo writes.
    EXPECT_EQ(r.IsFolder, 0);
    EXPECT_EQ(r.IsSave, 0);
    EXPECT_EQ(r.Port, 21);
    EXPECT_EQ(r.IsRemainCon, 1);
    EXPECT_EQ(r.ConnTime, 10);
    EXPECT_EQ(r.ConnNum, 3);
}

TEST(SiteListFile, EmptyOrMissingFileGivesOneFolder)
{
    TempRoot root;
    for (const fs::path& file : {root.dir() / "missing.ini", root.dir() / "empty.ini"}) {
        // Only empty.ini is written; missing.ini stays absent, so both cases are covered.
        std::ofstream(root.dir() / "empty.ini") << "; nothing\r\n";
        SiteListLoad load = LoadSiteList(file, u"My sites", cipher);
        auto items = load.tree.DepthFirst();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]->info.Name, u"My sites");
        EXPECT_EQ(items[0]->info.IsFolder, 1);
        // The folder made for an empty list has Port 1, IsSave 0 and ConnNum 0, not the
        // InitSiteInfo values.
        EXPECT_EQ(items[0]->info.Port, 1);
        EXPECT_EQ(items[0]->info.IsSave, 0);
        EXPECT_EQ(items[0]->info.ConnNum, 0);
        EXPECT_EQ(items[0]->image, SiteTree::image_top);
        // Stored and loaded again (the next start), it keeps its image.
        const fs::path stored = root.dir() / "stored.ini";
        SaveSiteList(load.tree, stored, cipher);
        // A different empty-tree name shows that the folder now comes from the stored section.
        const SiteListLoad reloaded = LoadSiteList(stored, u"other", cipher);
        auto again = reloaded.tree.DepthFirst();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0]->info.Name, u"My sites");
        EXPECT_EQ(again[0]->image, items[0]->image);
    }
}

TEST(SiteListFile, DamagedOrForeignFilesAreRefused)
{
    TempRoot root;
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=x\n", "section [Desktop Entry] has no Name key"},
        {"[Sites]\nName=Sites\nthis line is cut of", "line 3"},
        {std::string_view("\x89PNG\r\n\x1a\n\0\0\0", 11), "NUL"},
    };
    for (auto [text, message] : cases) {
        fs::path file = root.dir() / "QMSites.ini";
        std::ofstream(file, std::ios::binary) << text;
        try {
            LoadSiteList(file, u"Sites", cipher);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const SiteListFileError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(message), std::string::npos) << what;
            // Each message names the file as well as the fault.
            EXPECT_NE(what.find(file.string()), std::string::npos) << what;
        }
    }
}

TEST(SiteListFile, ManySectionsAllLoad)
{
    std::string text = "[Sites]\nName=Sites\nIsFolder=1\n";
    for (int i = 0; i < 7000; ++i)
        text += "[site number " + std::to_string(i) + "]\nParent=Sites\nName=site number " + std::to_string(i) + "\n";
    SiteListLoad load = ParseSiteList(text, u"Sites", cipher);
    // All 7000 sections reach the first top-level folder; nothing caps their count.
    EXPECT_EQ(load.tree.FirstTopLevel()->children.size(), 7000u);
}

TEST(SiteListFile, UnreadableCredentialIsLeftEmptyWithAWarning)
{
    SiteListLoad load = ParseSiteList("[Sites]\nName=Sites\nID=F292F9D316C82E2A\nPWD=not hex\n", u"Sites", cipher);
    // The ID deciphers to "password" (the default-key vector); the unreadable PWD is left empty
    // and reported once, naming its section and key.
    EXPECT_EQ(load.tree.DepthFirst()[0]->info.ID, u"password");
    EXPECT_EQ(load.tree.DepthFirst()[0]->info.PWD, u"");
    ASSERT_EQ(load.warnings.size(), 1u);
    EXPECT_NE(load.warnings[0].find("[Sites] PWD"), std::string::npos);
}

TEST(SiteListFile, SaveRefusesNamesThatWouldLoseASiteAndKeepsTheOldFile)
{
    TempRoot root;
    fs::path file = root.dir() / "QMSites.ini";
    std::ofstream(file) << "[Old]\r\nName=Old\r\n";
    const std::vector<std::pair<std::u16string, std::u16string>> cases = {
        {u"Same", u"same"}, {u"Ok", u""}, {u"Ok", u"a]b"}, {u"Ok", u" lead"}};
    for (const auto& [first, second] : cases) {
        SiteTree tree;
        auto* top = tree.InsertItem(nullptr, Folder(u"Sites"), SiteTree::image_top);
        tree.InsertItem(top, Site(first), SiteTree::image_site);
        tree.InsertItem(top, Site(second), SiteTree::image_site);
        EXPECT_THROW(SaveSiteList(tree, file, cipher), SiteListFileError);
        // The old file stays byte for byte, because the tree is checked before anything is
        // written.
        EXPECT_EQ(ReadText(file), "[Old]\r\nName=Old\r\n");
    }
}

TEST(SiteListFile, UnwritableFolderIsReported)
{
    TempRoot root;
    SiteTree tree;
    tree.InsertItem(nullptr, Folder(u"Sites"), SiteTree::image_top);
    // A missing folder makes replacing the file fail, which is reported as SiteListFileError.
    EXPECT_THROW(SaveSiteList(tree, root.dir() / "missing" / "QMSites.ini", cipher), SiteListFileError);
}

TEST(SiteListFile, PathIsInTheAppDataFolder)
{
    TempRoot root;
    // The app-data folder resolves below the temp root's home configuration folder.
    EXPECT_EQ(SiteListPath(), root.dir() / "home/user/.config/Quillmap/QMSites.ini");
}

TEST(SiteListFile, DefaultListIsReadUntilTheUserHasOne)
{
    TempRoot root;
    fs::path program = root.dir() / "opt/quillmap";
    // With no user file yet, the default list in the program folder is read; once saved, the
    // user's own file is read.
    EXPECT_EQ(SiteListPathToRead(program), program / "QMSites_default.ini");
    SiteTree tree;
    tree.InsertItem(nullptr, Folder(u"Sites"), SiteTree::image_top);
    SaveSiteList(tree, SiteListPath(), cipher);
    EXPECT_EQ(SiteListPathToRead(program), SiteListPath());
}
