/*
 * Tests SelectFiles on update_ini text. The fixture stands in for its two callbacks: one accepts
 * every name not in unchecked, and the other returns the installed version, or throws
 * error_reading_version for a name with none. The cases fix which files count as older, how REL
 * chains pull in related files, when restart_service is set, and that a malformed version aborts
 * the whole selection.
 */
#include "gui/updater/file_selection.hpp"
#include "gui/updater/updater_exception.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace updater {
namespace {

// The installed versions by name; a name not here has no readable version.
struct fixture {
    std::map<std::string, four_part_version> installed;
    // Names for which the first callback returns false, so SelectFiles must leave them out
    // entirely.
    std::set<std::string> unchecked;

    update_selection select(const std::string& text) const
    {
        return SelectFiles(
            update::update_ini(text), [&](const std::string& n) { return !unchecked.count(n); },
            [&](const std::string& n) {
                auto it = installed.find(n);
                if (it == installed.end()) throw CUpdaterException(error_reading_version);
                return it->second;
            });
    }
};

TEST(UpdateIniSelection, PicksOlderAndUnreadableFilesOnly)
{
    fixture f;
    f.installed = { { "same", { 1, 0, 0, 2 } }, { "older", { 1, 0, 0, 1 } }, { "newer", { 1, 0, 1, 0 } } };
    const auto s = f.select("[FILES]\n1=same\n2=older\n3=newer\n4=missing\n5=timed\n"
                            "[same]\nVERSION=1, 0, 0, 2\nSERVICE=1\n[older]\nVERSION=1.0.0.2\n"
                            "[newer]\nVERSION=1.0.0.9\nSERVICE=1\n[missing]\nVERSION=0.0.0.0\n"
                            "[timed]\nTIME=2009\nVERSION=9.9.9.9\n");
    EXPECT_EQ(s.files, (std::vector<std::string> { "older", "missing" }));
    EXPECT_FALSE(s.restart_service); // only files not taken asked for it
}

TEST(UpdateIniSelection, EmptyFirstKeyOffersNothing)
{
    fixture f;
    // An empty value at key 1 yields no files even though key 2 names one; empty text yields none.
    EXPECT_TRUE(f.select("[FILES]\n1=\n2=later\n[later]\nVERSION=1.0.0.1\n").files.empty());
    EXPECT_TRUE(f.select("").files.empty());
}

TEST(UpdateIniSelection, ThreePartVersionAbortsTheCheck)
{
    fixture f;
    try {
        // A three-part version throws error_parsing_version rather than skipping the file.
        f.select("[FILES]\n1=a\n[a]\nVERSION=4.0.6\n");
        ADD_FAILURE() << "selected with a three-part version";
    } catch (const CUpdaterException& e) {
        EXPECT_EQ(std::string(e.what()), error_parsing_version);
    }
}

TEST(UpdateIniSelection, RelatedFilesFollowChainsOnceAndDoNotRestartTheService)
{
    fixture f;
    f.installed = { { "app", { 1, 0, 0, 0 } } };
    const auto s = f.select("[FILES]\n1=app\n2=lang\n3=help\n4=cycle1\n5=cycle2\n6=other\n"
                            "[app]\nVERSION=2.0.0.0\n"
                            "[lang]\nREL=app\nSERVICE=1\n"
                            "[help]\nREL=lang\n"
                            "[cycle1]\nREL=help\n[cycle2]\nREL=cycle1\n"
                            "[other]\nREL=nothing-selected\n");
    EXPECT_EQ(s.files, (std::vector<std::string> { "app", "lang", "help", "cycle1", "cycle2" }));
    EXPECT_FALSE(s.restart_service);

    // a and b point only at each other and neither is selected, so the cycle adds nothing and must
    // still end.
    const auto cyclic = f.select("[FILES]\n1=app\n2=a\n3=b\n[app]\nVERSION=2.0.0.0\n[a]\nREL=b\n[b]\nREL=a\n");
    EXPECT_EQ(cyclic.files, (std::vector<std::string> { "app" })); // a and b are related only to each other

    const auto loop = f.select("[FILES]\n1=app\n2=a\n3=b\n[app]\nVERSION=2.0.0.0\n[a]\nREL=app\n[b]\nREL=a\n"
                               "[app2]\n");
    EXPECT_EQ(loop.files, (std::vector<std::string> { "app", "a", "b" }));
}

TEST(UpdateIniSelection, ServiceFileOfASelectedFileRestartsTheService)
{
    fixture f;
    // Only the value 1 sets restart_service; "yes" does not.
    EXPECT_TRUE(f.select("[FILES]\n1=qmsvc\n[qmsvc]\nVERSION=1.0.0.0\nSERVICE=1\n").restart_service);
    EXPECT_FALSE(f.select("[FILES]\n1=qmsvc\n[qmsvc]\nVERSION=1.0.0.0\nSERVICE=yes\n").restart_service);
}

TEST(UpdateIniSelection, FilesTheSignedListDoesNotCheckAreNeverConsidered)
{
    fixture f;
    f.unchecked = { "unsigned", "unsigned-rel" };
    // unsigned would be offered by its version alone, and unsigned-rel relates to a selected file;
    // both stay out because they are unchecked.
    const auto s = f.select("[FILES]\n1=unsigned\n2=app\n3=unsigned-rel\n"
                            "[unsigned]\nVERSION=9.9.9.9\n[app]\nVERSION=1.0.0.0\n[unsigned-rel]\nREL=app\n");
    EXPECT_EQ(s.files, (std::vector<std::string> { "app" }));
}

} // namespace
} // namespace updater
