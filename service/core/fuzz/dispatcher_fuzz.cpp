// Every input is one command-pipe message handed to the dispatcher, with a few drives in the table.
// Whatever the bytes, the dispatcher answers, stays silent or drops the client: never a crash or a
// read past the message.

#include "service/core/dispatcher.hpp"
#include "service/core/drv_mgr.hpp"
#include "service/core/tests/fake_connection.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    drv_mgr drives;
    drives.add_drive(std::make_shared<fake_connection>(), u"X", 0, 0);
    drives.add_drive(std::make_shared<fake_connection>(), u"/srv/a", -1, 1000);
    std::vector<std::uint8_t> reply_buffer;
    command_context context { drives, nullptr, [](uid_t) { }, reply_buffer };
    auto [ours, theirs] = platform::message_pipe::pair();
    ours.set_nonblocking(true);
    theirs.set_nonblocking(true);
    pipe_client client(std::move(ours), 0);

    dispatch(std::span<const std::uint8_t>(data, size), client, context);

    std::vector<std::uint8_t> buf(1 << 16);
    while (theirs.read(buf).status == platform::pipe_status::ok) { }
    return 0;
}
