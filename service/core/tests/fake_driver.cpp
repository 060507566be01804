/*
 * Runs the test driver on two threads. device_loop accepts clients on the device socket and
 * answers each decoded control call, while pipe_loop accepts the drive pipe and passes CTL_REPLY
 * messages to answer. answer is where calls and inputs are logged and replies are chosen, and
 * mount records also cause acknowledgements to be written onto the current drive pipe. The shared
 * pipe, records, generations and call log sit behind lock_, and the destructor signals stop_ so
 * both polls return before the joins.
 */
#include "service/core/tests/fake_driver.hpp"

#include "platform/paths.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>

namespace {

// Peeks the size of the next message so the buffer fits it, allocating at least one byte so a
// zero-length message still gets a read. Any status other than ok gives nullopt, which both loops
// treat as an ended link, and the buffer is trimmed to the bytes actually read.
std::optional<drv::byte_vector> read_whole(platform::message_pipe& pipe)
{
    auto size = pipe.peek_size();
    if (size.status != platform::pipe_status::ok) return std::nullopt;
    drv::byte_vector buf(std::max<std::size_t>(size.bytes, 1));
    auto r = pipe.read(buf);
    if (r.status != platform::pipe_status::ok) return std::nullopt;
    buf.resize(r.bytes);
    return buf;
}

} // namespace

fake_driver::fake_driver()
{
    namespace paths = platform::paths;
    std::filesystem::create_directories(paths::pipe_dir());
    std::error_code ec;
    device_ = platform::message_pipe_server::listen(paths::device_path(), ec);
    pipe_server_ = platform::message_pipe_server::listen(*paths::pipe_path("corvessa_drive_service"), ec);
    // The threads start only after both servers are listening, because each loop polls its
    // server's fd on its first pass.
    device_thread_ = std::thread([this] { device_loop(); });
    pipe_thread_ = std::thread([this] { pipe_loop(); });
}

fake_driver::~fake_driver()
{
    // Setting stop_ makes its fd readable, and both polls watch it at index 0, so both loops
    // return and the joins can finish.
    stop_.set();
    device_thread_.join();
    pipe_thread_.join();
}

void fake_driver::end_pipe()
{
    std::lock_guard hold(lock_);
    // shutdown makes the service see the end of the stream even though pipe_loop may still hold
    // its own shared_ptr to this pipe. Resetting pipe_ makes send_request fail and pipe_connected
    // report false.
    if (pipe_) ::shutdown(pipe_->fd(), SHUT_RDWR);
    pipe_.reset();
}

bool fake_driver::send_request(const drv::byte_vector& message)
{
    std::lock_guard hold(lock_);
    // Fails before any pipe is accepted and after end_pipe. The write happens under lock_, so it
    // cannot interleave with acknowledgements that answer writes.
    return pipe_ && pipe_->write(message).status == platform::pipe_status::ok;
}

std::uint16_t fake_driver::generation(std::uint32_t index) const
{
    std::lock_guard hold(lock_);
    auto it = generations_.find(index);
    // An index that was never mounted reports 0.
    return it == generations_.end() ? 0 : it->second;
}

std::vector<drv::mount_record> fake_driver::records() const
{
    std::lock_guard hold(lock_);
    return records_;
}

std::vector<std::uint32_t> fake_driver::calls() const
{
    std::lock_guard hold(lock_);
    return calls_;
}

std::vector<drv::byte_vector> fake_driver::inputs_of(std::uint32_t code) const
{
    std::lock_guard hold(lock_);
    std::vector<drv::byte_vector> out;
    // inputs_ keeps every call in arrival order, so the result keeps that order for the one code.
    for (const auto& [c, in] : inputs_)
        if (c == code) out.push_back(in);
    return out;
}

std::vector<drv::byte_vector> fake_driver::replies() const { return inputs_of(drv::CTL_REPLY); }

bool fake_driver::pipe_connected() const
{
    std::lock_guard hold(lock_);
    return pipe_ != nullptr;
}

std::size_t fake_driver::pipe_connections() const
{
    std::lock_guard hold(lock_);
    return pipe_connections_;
}

std::optional<drv::byte_vector> fake_driver::answer(const drv::ctl_call& call)
{
    {
        std::lock_guard hold(lock_);
        // Logging comes before the switch, so CTL_REPLY calls and unknown codes are recorded too.
        calls_.push_back(call.code);
        inputs_.emplace_back(call.code, drv::byte_vector(call.input.begin(), call.input.end()));
    }
    auto ok = [](const drv::byte_vector& out) { return drv::encode(drv::ctl_answer { drv::error_success, out }); };
    switch (call.code) {
    case drv::CTL_REPLY:
        // A reply from the service needs no answer; nullopt makes device_loop write nothing.
        return std::nullopt;
    case drv::CTL_GETNCONN:
        return ok(drv::encode(drv::getnconn_reply { 1, connections, version }));
    case drv::CTL_MOUNT_DRIVE: {
        auto record = drv::decode_mount_record(call.input);
        // An undecodable record is refused and is neither stored nor acknowledged, although the
        // call itself is already logged.
        if (!record) return drv::encode(drv::ctl_answer { drv::error_invalid_parameter, {} });
        // The service connects the drive pipe just before its first record: let the accept come.
        for (int i = 0; i < 100 && !pipe_connected(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The lock is taken only after the wait, because pipe_connected locks lock_ itself.
        std::lock_guard hold(lock_);
        records_.push_back(*record);
        // Only mount records set the generation, so a later removal record finds the generation of
        // the last mount still stored.
        if (record->mount) generations_[record->drive_index] = drv::generation_of_sequence(record->sequence);
        // Only the first mount record is held. Its answer, a refusal (0), is parked in
        // held_answer_, nothing is written now, and held_once_ keeps later records from being
        // held.
        if (late_first_mount_answer && !held_once_) {
            held_once_ = true;
            held_answer_ = ok(drv::encode(drv::ctl_reply { drv::request_kind::mount, 0 }));
            return std::nullopt;
        }
        // Each acknowledgement takes the next request id. It carries a result of 1 when acks is
        // done and 0 when it is refused.
        if (accept_records && acks != ack_mode::never && pipe_) {
            drv::mount_ack a;
            a.h = { drv::request_kind::mount_ack, record->drive_index, next_request_id_++, record->sequence };
            a.result = acks == ack_mode::done ? 1 : 0;
            pipe_->write(drv::encode(a));
            // After a done acknowledgement of a removal, a dismount header follows with the next
            // request id, a 0 and the stored generation. operator[] inserts 0 for an index that
            // was never mounted.
            if (!record->mount && report_drive_gone && acks == ack_mode::done)
                pipe_->write(drv::encode_header_only(
                    { drv::request_kind::dismount, record->drive_index, next_request_id_++, 0,
                      generations_[record->drive_index] }));
        }
        // The answer echoes accept_records, so with 0 the service is told the record was refused
        // even though it was stored.
        return ok(drv::encode(drv::ctl_reply { drv::request_kind::mount, accept_records }));
    }
    case drv::CTL_NOTIFY:
        return ok(drv::encode(drv::ctl_reply { drv::request_kind::notify, 1 }));
    case drv::CTL_SET_WRITE_PROTECT:
        return ok(drv::encode(drv::ctl_reply { drv::request_kind::write_protect, 1 }));
    default:
        return drv::encode(drv::ctl_answer { drv::error_invalid_function, {} });
    }
}

void fake_driver::device_loop()
{
    std::vector<std::unique_ptr<platform::message_pipe>> clients;
    for (;;) {
        // The pollfd list is rebuilt on each pass: index 0 is stop_, index 1 is the device server,
        // and client i sits at i + 2. The infinite timeout means only stop_ or socket activity
        // wakes the loop.
        std::vector<pollfd> fds { { stop_.fd(), POLLIN, 0 }, { device_.fd(), POLLIN, 0 } };
        for (auto& c : clients)
            fds.push_back({ c->fd(), POLLIN, 0 });
        ::poll(fds.data(), fds.size(), -1);
        if (fds[0].revents) return;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!fds[i + 2].revents) continue;
            auto msg = read_whole(*clients[i]);
            // A failed read only closes the client. It is removed by the erase_if after the loop,
            // so indices keep matching fds during this pass.
            if (!msg) {
                clients[i]->close();
                continue;
            }
            if (auto call = drv::decode_ctl_call(*msg)) {
                auto out = answer(*call);
                // A parked mount answer is written just before the next answer sent on the same
                // client, so the service reads the late answer first. CTL_REPLY calls return
                // nothing and do not release it.
                if (out && held_answer_) {
                    clients[i]->write(*held_answer_);
                    held_answer_.reset();
                }
                if (out) clients[i]->write(*out);
            }
        }
        std::erase_if(clients, [](const auto& c) { return !c->valid(); });
        // New clients are accepted after the reads so this pass's index mapping holds; they are
        // polled from the next pass.
        if (fds[1].revents & POLLIN) {
            std::error_code ec;
            auto p = device_.accept(ec);
            if (p.valid()) {
                p.set_nonblocking(false);
                clients.push_back(std::make_unique<platform::message_pipe>(std::move(p)));
            }
        }
    }
}

void fake_driver::pipe_loop()
{
    // The replies come back on the pipe; one that ended is no longer read.
    std::shared_ptr<platform::message_pipe> ended;
    for (;;) {
        std::shared_ptr<platform::message_pipe> pipe;
        {
            std::lock_guard hold(lock_);
            // A pipe that has already ended is left out until an accept replaces pipe_, so its
            // closed fd is not polled again.
            if (pipe_ != ended) pipe = pipe_;
        }
        std::vector<pollfd> fds { { stop_.fd(), POLLIN, 0 }, { pipe_server_.fd(), POLLIN, 0 } };
        if (pipe) fds.push_back({ pipe->fd(), POLLIN, 0 });
        ::poll(fds.data(), fds.size(), 20);
        if (fds[0].revents) return;
        if (pipe && fds[2].revents) {
            auto msg = read_whole(*pipe);
            if (!msg)
                ended = pipe;
            else if (auto call = drv::decode_ctl_call(*msg); call && call->code == drv::CTL_REPLY)
                answer(*call);
        }
        if (fds[1].revents & POLLIN) {
            std::error_code ec;
            auto p = pipe_server_.accept(ec);
            if (p.valid()) {
                p.set_nonblocking(false);
                std::lock_guard hold(lock_);
                // A new connection replaces pipe_ and is counted. The earlier pipe is released
                // once neither this loop nor another holder keeps it.
                pipe_ = std::make_shared<platform::message_pipe>(std::move(p));
                ++pipe_connections_;
            }
        }
    }
}
