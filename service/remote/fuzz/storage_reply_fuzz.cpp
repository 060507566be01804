// The storage service's replies meet whatever a peer sends: the header, the share list and the
// space text are decoded without reading past the bytes, and what they yield is backed by them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "service/remote/storage_record.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (size >= storage::header_size) {
        const auto h = storage::decode_header(input.first(storage::header_size));
        check(h.has_value());
        check(h->token.size() <= 52 && h->argument.size() <= 128);
    }
    // The bytes after a header's place are the reply's data; short inputs are data as a whole.
    const auto body = size >= storage::header_size ? input.subspan(storage::header_size) : input;

    const auto list = storage::decode_share_list(body);
    check(list.status == storage::share_list_status::ok || list.shares.empty());
    if (list.status == storage::share_list_status::ok) {
        check(!list.shares.empty());
        check(4 + list.shares.size() * storage::share_record_size <= body.size());
        for (const auto& s : list.shares) {
            const auto bytes = storage::encode_share(s);
            check(bytes.has_value());
            std::vector<std::uint8_t> one{0, 0, 0, 1};
            one.insert(one.end(), bytes->begin(), bytes->end());
            const auto again = storage::decode_share_list(one);
            check(again.status == storage::share_list_status::ok && again.shares.size() == 1);
            check(again.shares[0].name == s.name && again.shares[0].webdav_host == s.webdav_host &&
                  again.shares[0].storage_server == s.storage_server);
        }
    }

    if (const auto space = storage::decode_space(body)) {
        check(body.size() <= storage::max_space_reply);
        const std::string text = std::to_string(space->total) + '\x1b' + std::to_string(space->used);
        const auto again = storage::decode_space(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        check(again && again->total == space->total && again->used == space->used);
    }
    return 0;
}
