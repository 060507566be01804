// What a WebDAV server's answers say of the paths it reads: a line refused for its length bounds
// all longer ones; a 400 or 403 names only its own request, and only past what the server read.
#include <gtest/gtest.h>

#include "service/remote/dav_request_room.hpp"

namespace {

using dav::request_room;
using verdict = request_room::verdict;

TEST(DavRequestRoom, AnswersTellWhichPathsTheServerReads) {
    struct step {
        std::size_t length;
        int status;
        verdict said;                   // of this request
        std::size_t judged;             // then a look at this length
        verdict judged_as;
    };
    const step steps[] = {
        {500, 207, verdict::fits, 1024, verdict::fits},
        {600, 404, verdict::fits, 1025, verdict::unknown},
        // A short 403 is a folder the server may not read, not a long path.
        {900, 403, verdict::fits, 900, verdict::fits},
        {3000, 403, verdict::too_long, 3000, verdict::unknown},
        {2500, 400, verdict::too_long, 2600, verdict::unknown},
        {2000, 207, verdict::fits, 2000, verdict::fits},
        {8200, 414, verdict::too_long, 9000, verdict::too_long},
        {8100, 431, verdict::too_long, 8100, verdict::too_long},
        {8000, 404, verdict::fits, 8050, verdict::unknown},
        // Shorter than one read: a 403 there is not the path's length.
        {4000, 403, verdict::fits, 8000, verdict::fits},
    };
    request_room room;
    EXPECT_EQ(room.judge(1), verdict::fits);
    EXPECT_EQ(room.judge(1025), verdict::unknown);
    for (const step& s : steps) {
        SCOPED_TRACE(std::to_string(s.length) + " " + std::to_string(s.status));
        EXPECT_EQ(room.learn(s.length, s.status), s.said);
        EXPECT_EQ(room.judge(s.judged), s.judged_as);
    }
}

}  // namespace
