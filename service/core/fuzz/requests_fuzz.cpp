// Every input is a run of driver-request messages handed to the request handlers, over two drives
// whose trees sit on in-memory servers. Each message is a 2-byte length and that many bytes; a
// handle field below 8 is replaced by one of the handles earlier open replies gave, so runs reach
// past the handle checks. Whatever the bytes, each request gets at most one reply that its own
// decoder accepts, and after the run (every open closed) the trees hold exactly what they held before.
// Write offsets and new file sizes are kept below 1 MiB: a file grown to gigabytes is legitimate,
// but its upload would fill the disk and outlast the drain check rather than find a fault.

#include "protocol/driver_records.hpp"
#include "service/core/requests/driver_handles.hpp"
#include "service/core/requests/handle_request.hpp"
#include "service/core/tests/request_drives.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

using requests::testing::reply_collector;
using requests::testing::test_drive;
using requests::testing::test_drive_table;

struct drives_under_test {
    drives_under_test()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-requests-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        dir = pattern;
        for (unsigned i = 0; i < 2; ++i) {
            auto d = std::make_shared<test_drive>(dir + "/cache", i + 1, i == 0 ? u"X:" : u"Y:");
            d->server.put_folder("/a");
            d->server.put_folder("/a/b");
            d->server.put_file("/a/f.txt", std::string(70000, 'f'));
            d->server.put_file("/g.txt", "gee");
            table.drives.push_back(d);
        }
    }
    ~drives_under_test()
    {
        table.drives.clear();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string dir;
    test_drive_table table;
};

bool reply_decodes(drv::request_kind kind, const std::vector<std::uint8_t>& request,
                   const std::vector<std::uint8_t>& reply)
{
    switch (kind) {
    case drv::request_kind::read:
    {
        // A read that asks for places in the cache file may get them instead of the bytes.
        auto q = drv::decode_read_request(request);
        if (q && q->mapped && drv::decode_mapped_read_reply(reply))
            return true;
        return drv::decode_read_reply(reply).has_value();
    }
    case drv::request_kind::write:
    case drv::request_kind::set_label:
    case drv::request_kind::cleanup:
        return drv::decode_result_reply(reply).has_value();
    case drv::request_kind::volume_info:
    {
        // A reply does not carry its class: it is the request's.
        auto q = drv::decode_volume_info_request(request);
        return drv::decode_volume_info_reply(reply, q ? q->info_class : 0).has_value();
    }
    case drv::request_kind::create:
        return drv::decode_create_reply(reply).has_value();
    case drv::request_kind::query:
        return drv::decode_query_reply(reply).has_value();
    case drv::request_kind::set_info:
        return drv::decode_set_info_reply(reply).has_value();
    default:
        return drv::decode_reply_header(reply).has_value() && reply.size() == drv::reply_header_size;
    }
}

std::uint32_t le32(const std::uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_le32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t le64(const std::uint8_t* p)
{
    return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

void put_le64(std::uint8_t* p, std::uint64_t v)
{
    put_le32(p, static_cast<std::uint32_t>(v));
    put_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

constexpr std::uint64_t size_bound = 1u << 20;

void bound_file_size(std::vector<std::uint8_t>& msg)
{
    auto header = drv::decode_request_header(msg);
    if (!header)
        return;
    if (header->kind == drv::request_kind::write && msg.size() >= 24)
        put_le64(&msg[16], le64(&msg[16]) % size_bound);
    if (header->kind == drv::request_kind::set_info && msg.size() >= 32 && le32(&msg[16]) == drv::set_info_size)
        put_le64(&msg[24], le64(&msg[24]) % size_bound);
}

struct open_handle {
    std::uint32_t drive;
    std::uint32_t handle;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static drives_under_test world;
    std::vector<std::uint8_t> buffer;
    std::vector<open_handle> opened;
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::size_t len = data[at] | (data[at + 1] << 8);
        at += 2;
        len = std::min(len, size - at);
        std::vector<std::uint8_t> msg(data + at, data + at + len);
        at += len;
        if (msg.size() >= drv::request_header_size && le32(&msg[12]) < 8 && !opened.empty())
            put_le32(&msg[12], opened[le32(&msg[12]) % opened.size()].handle);
        bound_file_size(msg);

        reply_collector sent;
        handle_request(world.table, buffer, msg, sent);
        if (sent.replies.size() > 1)
            std::abort();
        if (sent.replies.empty())
            continue;
        auto header = drv::decode_request_header(msg);
        if (!header || !reply_decodes(header->kind, msg, sent.replies[0]))
            std::abort();
        // The driver lets a mapped read's blocks go once it has answered from them; a write to
        // those blocks waits until then.
        if (header->kind == drv::request_kind::read) {
            if (auto mapped = drv::decode_mapped_read_reply(sent.replies[0])) {
                drv::release_request release{{drv::request_kind::release, header->drive_index, 0, 0}, {mapped->pin}};
                reply_collector none;
                handle_request(world.table, buffer, drv::encode(release), none);
            }
        }
        if (header->kind == drv::request_kind::create) {
            auto reply = drv::decode_create_reply(sent.replies[0]);
            if (reply->status == drv::open_status::done)
                opened.push_back({header->drive_index, reply->handle});
        }
    }

    // The driver lets every handle go; the trees must be back where they were.
    for (const open_handle& o : opened) {
        reply_collector sent;
        drv::cleanup_request c{{drv::request_kind::cleanup, o.drive, 1, o.handle}, 1, 1};
        handle_request(world.table, buffer, drv::encode(c), sent);
        handle_request(world.table, buffer, drv::encode_header_only({drv::request_kind::close, o.drive, 2, o.handle}),
                       sent);
    }
    for (const auto& d : world.table.drives) {
        if (requests::handles_of(d)->held() != 0)
            std::abort();
        if (!d->drain())
            std::abort();
        auto problems = d->geo().check_invariants();
        for (const auto& p : problems)
            std::fprintf(stderr, "tree invariant: %s\n", p.c_str());
        if (!problems.empty() || d->geo().root()->pins.load() != 0)
            std::abort();
    }
    return 0;
}
