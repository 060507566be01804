// The commands the FTP layer sends, as a scripted server records them: listings ask for hidden
// entries and do without the option where a server refuses it, and folder and file commands on
// paths longer than a command line step into a folder first and name the rest from there, or
// move in two steps through a temporary name.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_ftp_server.hpp"
#include "ftp_test_callbacks.hpp"
#include "service/remote/ftp_network_layer.hpp"
#include "service/remote/remote_failure.hpp"

namespace {

fake_ftp_server::chunk_source once(std::string text) {
    return [text = std::move(text), sent = false](std::string& chunk) mutable {
        if (sent) return false;
        chunk = text;
        sent = true;
        return true;
    };
}

// The listing commands in the order sent.
std::vector<std::string> listing_commands(fake_ftp_server& server) {
    std::vector<std::string> got;
    for (const std::string& c : server.commands())
        if (c.starts_with("LIST")) got.push_back(c);
    return got;
}

// The folder and file commands, and the CWD steps below the login folder ("CWD /", back to it
// on a reused session, left out).
std::vector<std::string> path_commands(fake_ftp_server& server) {
    std::vector<std::string> got;
    for (const std::string& c : server.commands())
        for (const char* verb : {"CWD ", "MKD ", "DELE ", "RMD ", "RNFR ", "RNTO "})
            if (c.starts_with(verb) && c != "CWD /") got.push_back(c);
    return got;
}

TEST(FtpListingOption, HiddenEntriesAreAskedForAndARefusedOptionIsDroppedNotTakenForAnEmptyFolder) {
    const std::string text = "-rw-r--r-- 1 u g 3 Mar 3 2004 .git\r\n-rw-r--r-- 1 u g 3 Mar 3 2004 a\r\n";
    struct option_case {
        const char* what;
        std::string refusal;  // empty: the option is taken
        std::vector<std::string> first, second;
    };
    const option_case cases[] = {
        {"taken", "", {"LIST -a"}, {"LIST -a", "LIST -a"}},
        {"not understood", "501 unknown option", {"LIST -a", "LIST"}, {"LIST -a", "LIST", "LIST"}},
        {"taken for a name", "550 -a: no such file", {"LIST -a", "LIST"}, {"LIST -a", "LIST", "LIST"}},
        // 450 would otherwise pass for a folder with nothing in it.
        {"no such name", "450 no files found", {"LIST -a", "LIST"}, {"LIST -a", "LIST", "LIST"}},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ftp_server server(0);
        server.set_folder_listing("/", [&] { return once(text); });
        if (!c.refusal.empty()) server.refuse_list_option(c.refusal);
        ftp::ftp_network_layer layer(fake_site(server.port()), ftp_limits{});
        counting_errors errors;
        layer.set_error_callback(&errors);
        listed_names got;
        ASSERT_TRUE(layer.list("/", &got));
        EXPECT_EQ(got.names, (std::vector<std::u16string>{u".git", u"a"}));
        EXPECT_EQ(listing_commands(server), c.first);
        // The layer remembers a refusal: the next listing goes without the option at once.
        listed_names again;
        ASSERT_TRUE(layer.list("/", &again));
        EXPECT_EQ(again.names, got.names);
        EXPECT_EQ(listing_commands(server), c.second);
        EXPECT_EQ(errors.errors, 0);
    }
}

// A server that answers 450 for a folder with nothing in it, to LIST with the option or without:
// that tells nothing of the option, which later listings still ask for.
TEST(FtpListingOption, AnEmptyFolderAnswered450EitherWayLeavesTheOptionAsked) {
    const std::string text = "-rw-r--r-- 1 u g 3 Mar 3 2004 .git\r\n";
    fake_ftp_server server(0);
    server.set_folder_list_reply("/empty", "450 no files found");
    server.set_folder_listing("/", [&] { return once(text); });
    ftp::ftp_network_layer layer(fake_site(server.port()), ftp_limits{});
    listed_names none;
    ASSERT_TRUE(layer.list("/empty", &none));
    EXPECT_TRUE(none.names.empty());
    listed_names got;
    ASSERT_TRUE(layer.list("/", &got));
    EXPECT_EQ(got.names, (std::vector<std::u16string>{u".git"}));
    EXPECT_EQ(listing_commands(server), (std::vector<std::string>{"LIST -a", "LIST", "LIST -a"}));
}

TEST(FtpListingOption, AListingThatFailsWithAndWithoutTheOptionFailsAndTheOptionIsAskedAgain) {
    fake_ftp_server server(0);
    // No listing at all: LIST without the option is refused as well.
    server.refuse_list_option("501 unknown option");
    ftp::ftp_network_layer layer(fake_site(server.port()), ftp_limits{});
    listed_names got;
    EXPECT_FALSE(layer.list("/", &got));
    EXPECT_TRUE(got.names.empty());
    EXPECT_FALSE(layer.list("/", &got));
    EXPECT_EQ(listing_commands(server), (std::vector<std::string>{"LIST -a", "LIST", "LIST -a", "LIST"}));
}

// A path of `levels` names of 100 bytes, the first beginning with `lead`: nine of them are past a
// command line of 512 bytes.
std::string deep(char lead, int levels) {
    std::string path;
    for (int i = 0; i < levels; ++i) {
        std::string n(100, static_cast<char>('a' + i));
        if (i == 0) n[0] = lead;
        path += "/" + n;
    }
    return path;
}

TEST(FtpPathCommands, ShortPathsAreNamedWholeAndLongOnesFromTheFolderTheSessionStepsInto) {
    const std::string d = deep('d', 9);  // a folder 909 bytes long
    const std::string e = deep('e', 9);
    const std::string name(100, 'n');
    // CWD lines a step into d takes: its names one by one, after the login folder.
    std::vector<std::string> into_d;
    for (std::size_t at = 1; at < d.size(); at += 101) into_d.push_back("CWD " + d.substr(at, 100));
    auto then = [](std::vector<std::string> lines, std::initializer_list<std::string> more) {
        lines.insert(lines.end(), more);
        return lines;
    };

    struct command_case {
        const char* what;
        std::function<bool(ftp::ftp_network_layer&)> run;
        std::vector<std::string> sent;
    };
    const command_case cases[] = {
        {"short delete", [](auto& l) { return l.remove("/s/f", false); }, {"DELE /s/f"}},
        {"short rename", [](auto& l) { return l.rename("/s/f", "/t/g", false); }, {"RNFR /s/f", "RNTO /t/g"}},
        {"long delete", [&](auto& l) { return l.remove(d + "/" + name, false); }, then(into_d, {"DELE " + name})},
        {"long folder removal", [&](auto& l) { return l.remove(d + "/" + name, true); }, then(into_d, {"RMD " + name})},
        {"long folder made", [&](auto& l) { return l.make_folder(d + "/" + name); }, then(into_d, {"MKD " + name})},
        {"long rename in a folder", [&](auto& l) { return l.rename(d + "/" + name, d + "/~x", false); },
         then(into_d, {"RNFR " + name, "RNTO ./~x"})},
        // From the folder both paths share: d's first four names.
        {"long rename between folders",
         [&](auto& l) { return l.rename(d.substr(0, 606) + "/" + name, d.substr(0, 404) + "/q/" + name, false); },
         then(std::vector<std::string>(into_d.begin(), into_d.begin() + 4),
              {"RNFR " + d.substr(405, 201) + "/" + name, "RNTO q/" + name})},
    };
    for (const command_case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ftp_server server(0);
        ftp::ftp_network_layer layer(fake_site(server.port()), ftp_limits{});
        ASSERT_TRUE(c.run(layer));
        EXPECT_EQ(path_commands(server), c.sent);
    }

    // A site whose folder lies deep below the login folder: a name in the drive's root is deleted
    // there, never in the login folder.
    {
        fake_ftp_server server(0);
        ftp_params site = fake_site(server.port());
        site.path = "/" + std::string(300, 's');
        ftp::ftp_network_layer layer(site, ftp_limits{});
        const std::string top(250, 't');
        ASSERT_TRUE(layer.remove("/" + top, false));
        EXPECT_EQ(path_commands(server), (std::vector<std::string>{"CWD " + site.path.substr(1), "DELE " + top}));
    }

    // Between two long folders that share nothing, naming either whole is too long from the
    // folder of the other: the move goes in two steps through a temporary name in the root.
    {
        fake_ftp_server server(0);
        ftp::ftp_network_layer layer(fake_site(server.port()), ftp_limits{});
        EXPECT_TRUE(layer.takes_move(d + "/" + name, e + "/" + name, false, ""));
        ASSERT_TRUE(layer.rename(d + "/" + name, e + "/" + name, false));
        const std::vector<std::string> sent = path_commands(server);
        ASSERT_EQ(sent.size(), 22u);
        const std::string via = sent[10].substr(5);
        EXPECT_TRUE(via.starts_with("/.qm-move-")) << via;
        std::vector<std::string> into_e;
        for (std::size_t at = 1; at < e.size(); at += 101) into_e.push_back("CWD " + e.substr(at, 100));
        std::vector<std::string> want = then(into_d, {"RNFR " + name, "RNTO " + via});
        want.insert(want.end(), into_e.begin(), into_e.end());
        want.insert(want.end(), {"RNFR " + via, "RNTO " + name});
        EXPECT_EQ(sent, want);
    }

    // Two long folders below a long folder they share: no step names its paths short enough.
    // Nothing is sent, the drive is told before the move is queued, and the failure is the
    // server's final word (asking again changes nothing).
    const std::string c = deep('c', 9);
    fake_ftp_server server(0);
    ftp::ftp_network_layer layer(fake_site(server.port()), ftp_limits{});
    EXPECT_FALSE(layer.takes_move(c + d + "/" + name, c + e + "/" + name, false, ""));
    remote_failure::clear();
    EXPECT_FALSE(layer.rename(c + d + "/" + name, c + e + "/" + name, false));
    EXPECT_TRUE(path_commands(server).empty());
    EXPECT_TRUE(remote_failure::last().refused);
}

}  // namespace
