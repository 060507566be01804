// What a hostile or broken server's listing does to the FTP layer: overlong lines and names are
// skipped and the other entries kept, a listing over its bounds fails without a retry question,
// and an endless reply line ends in a failure instead of growing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_ftp_server.hpp"
#include "ftp_test_callbacks.hpp"
#include "service/remote/ftp_network_layer.hpp"

namespace {

std::string line(const std::string& name, const std::string& size = "10") {
    return "-rw-r--r-- 1 u g " + size + " Mar 3 2004 " + name + "\r\n";
}

// The text in chunks of at most 16 KiB, as a server's packets would bring it.
fake_ftp_server::chunk_source chunks_of(std::string text) {
    return [text = std::move(text), at = std::size_t(0)](std::string& chunk) mutable {
        if (at >= text.size()) return false;
        chunk = text.substr(at, 16384);
        at += chunk.size();
        return true;
    };
}

// Listing lines without end.
fake_ftp_server::chunk_source endless_lines() {
    return [n = 0](std::string& chunk) mutable {
        chunk.clear();
        for (int i = 0; i < 200; ++i) chunk += line("f" + std::to_string(n++));
        return true;
    };
}

struct layer_on {
    explicit layer_on(fake_ftp_server& server, listing_limits limits = {})
        : layer(fake_site(server.port()), ftp_limits{}) {
        layer.set_error_callback(&errors);
        layer.set_listing_limits(limits);
    }
    ftp::ftp_network_layer layer;
    counting_errors errors;
};

TEST(FtpListingBounds, OverlongLinesAndNamesAreSkippedAndTheRestKept) {
    fake_ftp_server server(0);
    const std::string name_255(255, 'n');
    const std::string name_256(256, 'n');
    // 85 three-byte characters are 255 bytes of UTF-8; one more is too many.
    std::string wide_255, wide_256;
    for (int i = 0; i < 85; ++i) wide_255 += "\xed\x95\x9c";
    wide_256 = wide_255 + "\xed\x95\x9c";
    server.set_listing(chunks_of(line("first") + line(std::string(1 << 20, 'x')) + line("second") +
                                 line(name_256) + line(name_255) + line(wide_256) + line(wide_255) +
                                 line("unknown", "-1") + line("last")));
    ftp_params p = fake_site(server.port());
    p.code_page = 65001;
    ftp::ftp_network_layer layer(p, ftp_limits{});
    listed_names got;
    ASSERT_TRUE(layer.list("/", &got));
    const std::u16string wide(85, u'\ud55c');
    EXPECT_EQ(got.names, (std::vector<std::u16string>{u"first", u"second", std::u16string(255, u'n'), wide,
                                                      u"unknown", u"last"}));
    // A size that is not a number is no size at all.
    ASSERT_EQ(got.sizes.size(), 6u);
    EXPECT_EQ(got.sizes[4], 0u);
}

TEST(FtpListingBounds, AListingOverItsBoundsFailsWithoutARetryQuestion) {
    struct bound_case {
        const char* what;
        listing_limits limits;
    };
    const bound_case cases[] = {
        {"bytes", {256 * 1024, 1000000}},
        {"entries", {64ull << 20, 1000}},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ftp_server server(0);
        server.set_listing(endless_lines());
        layer_on site(server, c.limits);
        listed_names got;
        EXPECT_FALSE(site.layer.list("/", &got));
        EXPECT_TRUE(got.names.empty());
        EXPECT_EQ(site.errors.errors, 0);
        // The transfer ended near the bound: nothing kept reading what it would throw away.
        EXPECT_LT(server.streamed(), 16u << 20);
    }
    // Within the bounds the same kind of listing is whole.
    fake_ftp_server server(0);
    std::string text;
    for (int i = 0; i < 1000; ++i) text += line("f" + std::to_string(i));
    server.set_listing(chunks_of(text));
    layer_on site(server, {text.size(), 1000});
    listed_names got;
    ASSERT_TRUE(site.layer.list("/", &got));
    EXPECT_EQ(got.names.size(), 1000u);
}

TEST(FtpListingBounds, AnEndlessReplyFailsInsteadOfGrowing) {
    struct reply_case {
        const char* what;
        std::string first, rest;
    };
    const reply_case cases[] = {
        {"one endless line", "257 \"/", std::string(65536, 'a')},
        {"endless continuation lines", "257-home\r\n", [] {
             std::string lines;
             while (lines.size() < 65536) lines += "257-more of the same\r\n";
             return lines;
         }()},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_ftp_server server(0);
        server.set_pwd_stream([&c, first = true](std::string& chunk) mutable {
            chunk = first ? c.first + c.rest : c.rest;
            first = false;
            return true;
        });
        server.set_listing(chunks_of(line("a")));
        layer_on site(server);
        listed_names got;
        EXPECT_FALSE(site.layer.list("/", &got));
        EXPECT_LT(server.streamed(), 16u << 20);
    }
}

}  // namespace
