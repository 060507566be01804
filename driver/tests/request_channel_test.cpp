// The request channel under concurrent callers: every reply reaches the caller of its request id,
// in any order, and the service's end fails every waiting and later call.

#include "driver/request_channel.hpp"

#include "driver/job_queue.hpp"
#include "driver/peer_pipes.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A request that names its caller in the handle field; the fake echoes it as the result.
drv::byte_vector request_from(std::uint32_t caller)
{
    return drv::encode(drv::write_request{{drv::request_kind::write, 0, 0, caller}, 0, {}});
}

// A reply as the device loop hands it over: inside a message, after the call's fixed part.
void complete(qmfs::request_channel& channel, const drv::byte_vector& reply)
{
    const drv::byte_vector call = drv::encode(drv::ctl_call{drv::CTL_REPLY, 0, reply});
    qmfs::message_bytes message(call.begin(), call.end());
    const std::size_t length = reply.size();
    const std::size_t offset = message.size() - length;
    channel.complete(std::move(message), offset, length);
}

// The service answers on the device (complete) or on the drive pipe itself, where the callers
// waiting take turns reading and each reply still reaches its own caller.
void answer_in_any_order(bool on_pipe)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    qmfs::request_channel channel;
    channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));
    // A reply lost between the callers would hold its caller this long.
    channel.set_answer_bound(10s);

    constexpr int callers = 8;
    constexpr int calls_each = 40;
    // The fake service gathers requests in batches and answers each batch in shuffled order.
    std::thread service([&, pipe = std::move(service_end)]() mutable {
        std::mt19937 rng(3);
        int answered = 0;
        std::vector<qmfs::message_bytes> batch;
        while (answered < callers * calls_each) {
            auto msg = qmfs::read_message(pipe);
            if (!msg)
                return;
            batch.push_back(std::move(*msg));
            if (batch.size() < 4 && answered + static_cast<int>(batch.size()) < callers * calls_each
                && pipe.wait_readable(5))
                continue;
            std::shuffle(batch.begin(), batch.end(), rng);
            for (const auto& m : batch) {
                auto h = drv::decode_request_header(m);
                const auto reply = drv::encode(drv::result_reply{{drv::request_kind::write, 0, h->request_id}, h->handle});
                if (on_pipe)
                    pipe.write(drv::encode(drv::ctl_call{drv::CTL_REPLY, 0, reply}));
                else
                    complete(channel, reply);
                ++answered;
            }
            batch.clear();
        }
    });

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < calls_each; ++i) {
                const auto caller = static_cast<std::uint32_t>(t * 1000 + i);
                auto reply = channel.call(request_from(caller));
                auto r = reply ? drv::decode_result_reply(*reply) : std::nullopt;
                if (!r || r->result != caller)
                    ++wrong;
            }
        });
    for (auto& t : threads)
        t.join();
    service.join();
    EXPECT_EQ(wrong, 0);
}

TEST(request_channel, replies_reach_their_callers_in_any_order)
{
    for (const bool on_pipe : {false, true}) {
        SCOPED_TRACE(on_pipe ? "replies on the drive pipe" : "replies on the device");
        answer_in_any_order(on_pipe);
    }
}

// A write's head and data go as one message, the same bytes as the whole request encoded at once
// (its id set), even for the largest write the kernel sends.
TEST(request_channel, a_call_of_head_and_body_arrives_as_one_request)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    qmfs::request_channel channel;
    channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));
    drv::byte_vector data(1024 * 1024);
    std::mt19937 rng(5);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    const drv::write_request q{{drv::request_kind::write, 3, 0, 42}, 65535, data};

    auto answer = std::async(std::launch::async, [&, pipe = std::move(service_end)]() mutable {
        auto msg = qmfs::read_message(pipe);
        if (!msg)
            return drv::byte_vector{};
        auto h = drv::decode_request_header(*msg);
        complete(channel, drv::encode(drv::result_reply{{drv::request_kind::write, 3, h->request_id}, 1}));
        return drv::byte_vector(msg->begin(), msg->end());
    });
    auto reply = channel.call(drv::encode_head(q), data);
    ASSERT_TRUE(reply);
    EXPECT_EQ(drv::decode_result_reply(*reply)->result, 1u);
    drv::byte_vector got = answer.get();
    auto w = drv::decode_write_request(got);
    ASSERT_TRUE(w);
    EXPECT_NE(w->h.request_id, 0u);
    drv::byte_vector whole = drv::encode(drv::write_request{{drv::request_kind::write, 3, w->h.request_id, 42}, 65535, data});
    EXPECT_TRUE(got == whole) << "message of " << got.size() << " bytes, " << whole.size() << " expected";
}

TEST(request_channel, the_services_end_fails_waiting_and_later_calls)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    qmfs::request_channel channel;
    EXPECT_FALSE(channel.call(request_from(1))) << "no service yet";
    channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));
    ASSERT_TRUE(channel.connected());

    std::vector<std::future<bool>> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return channel.call(request_from(2)).has_value(); }));
    // All four requests are out before the service goes.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(qmfs::read_message(service_end));
    channel.detach();
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(w.get());
    }
    EXPECT_FALSE(channel.connected());
    EXPECT_FALSE(channel.call(request_from(3)));
    EXPECT_FALSE(channel.post(request_from(4)));
    // A reply for nobody is dropped.
    complete(channel, drv::encode(drv::result_reply{{drv::request_kind::write, 0, 12345}, 1}));
}

TEST(request_channel, a_reply_placed_outside_its_message_is_dropped)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    qmfs::request_channel channel;
    channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));
    auto waiting = std::async(std::launch::async, [&] { return channel.call(request_from(7)); });
    auto sent = qmfs::read_message(service_end);
    ASSERT_TRUE(sent);
    const auto id = drv::decode_request_header(*sent)->request_id;
    const auto reply = drv::encode(drv::result_reply{{drv::request_kind::write, 0, id}, 7});
    channel.complete({reply.begin(), reply.end()}, 1, reply.size());      // runs past the end
    channel.complete({reply.begin(), reply.end()}, reply.size() + 1, 0);  // starts past the end
    EXPECT_NE(waiting.wait_for(50ms), std::future_status::ready) << "a cut reply was taken";
    complete(channel, reply);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto got = waiting.get();
    ASSERT_TRUE(got);
    auto r = drv::decode_result_reply(*got);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 7u);
}

TEST(request_channel, a_post_waits_for_a_service_that_is_being_accepted)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    qmfs::request_channel channel;
    auto posted = std::async(std::launch::async, [&] { return channel.post(request_from(9), 5000); });
    std::this_thread::sleep_for(50ms);
    channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));
    ASSERT_EQ(posted.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(posted.get());
    auto msg = qmfs::read_message(service_end);
    ASSERT_TRUE(msg);
    EXPECT_EQ(drv::decode_request_header(*msg)->handle, 9u);
    EXPECT_FALSE(qmfs::request_channel().post(request_from(9), 10)) << "nobody connects";
}

TEST(request_channel, a_post_bound_to_one_service_never_reaches_the_next)
{
    qmfs::request_channel channel;
    auto [first, first_service] = platform::message_pipe::pair();
    channel.attach(std::make_shared<platform::message_pipe>(std::move(first)));
    const std::uint64_t old_epoch = channel.epoch();
    channel.detach();
    auto [second, second_service] = platform::message_pipe::pair();
    channel.attach(std::make_shared<platform::message_pipe>(std::move(second)));
    EXPECT_FALSE(channel.post_to(old_epoch, request_from(1)));
    EXPECT_TRUE(channel.post_to(channel.epoch(), request_from(2)));
    auto msg = qmfs::read_message(second_service);
    ASSERT_TRUE(msg);
    EXPECT_EQ(drv::decode_request_header(*msg)->handle, 2u);
}

TEST(request_channel, an_unanswered_call_fails_after_the_bound_and_its_late_reply_is_dropped)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    qmfs::request_channel channel;
    channel.set_answer_bound(100ms);
    channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));

    auto unanswered = std::async(std::launch::async, [&] { return channel.call(request_from(1)); });
    if (unanswered.wait_for(30s) != std::future_status::ready) {
        channel.detach(); // frees the caller, so the test ends
        FAIL() << "the call waits for ever";
    }
    EXPECT_FALSE(unanswered.get());
    auto first = qmfs::read_message(service_end);
    ASSERT_TRUE(first);
    const auto late_id = drv::decode_request_header(*first)->request_id;

    // The next call is answered, first by the late reply to the call that gave up, then by its own.
    channel.set_answer_bound(30s);
    auto answered = std::async(std::launch::async, [&] { return channel.call(request_from(2)); });
    auto second = qmfs::read_message(service_end);
    ASSERT_TRUE(second);
    const auto id = drv::decode_request_header(*second)->request_id;
    ASSERT_NE(id, late_id);
    complete(channel, drv::encode(drv::result_reply{{drv::request_kind::write, 0, late_id}, 1}));
    complete(channel, drv::encode(drv::result_reply{{drv::request_kind::write, 0, id}, 2}));
    auto got = answered.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(drv::decode_result_reply(*got)->result, 2u);
    EXPECT_TRUE(channel.connected()) << "a slow service is not taken for a gone one";
}

TEST(request_channel, a_series_of_replies_reaches_its_caller_whole_and_within_its_bytes)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    qmfs::request_channel channel;
    channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));
    const std::function<bool(drv::byte_span)> continues = drv::query_reply_continues;
    auto page = [](std::uint32_t id, std::u16string name, bool more) {
        return drv::encode(drv::query_reply{{drv::request_kind::query, 0, id}, {drv::dir_entry{{}, 0, 0, 0, 0, 0, 0, name}}, more});
    };
    auto request = [] { return drv::encode(drv::query_request{{drv::request_kind::query, 0, 0, 5}, -1}); };

    struct series_case {
        const char* what;
        std::size_t max_bytes;
        std::vector<std::u16string> expected; // empty: the call fails
    };
    const series_case cases[] = {
        {"three replies", 1u << 20, {u"a", u"b", u"c"}},
        {"past the byte bound", 200, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto waiting = std::async(std::launch::async, [&] { return channel.call_series(request(), continues, c.max_bytes); });
        auto sent = qmfs::read_message(service_end);
        ASSERT_TRUE(sent);
        const auto id = drv::decode_request_header(*sent)->request_id;
        complete(channel, page(id, u"a", true));
        // Another caller's reply in between is not part of the series.
        complete(channel, page(id + 1000, u"x", false));
        EXPECT_NE(waiting.wait_for(50ms), std::future_status::ready) << "the series ended early";
        complete(channel, page(id, u"b", true));
        complete(channel, page(id, u"c", false));
        ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
        std::vector<std::u16string> names;
        for (const auto& reply : waiting.get()) {
            auto decoded = drv::decode_query_reply(*reply);
            ASSERT_TRUE(decoded);
            for (const auto& e : decoded->entries)
                names.push_back(e.name);
        }
        EXPECT_EQ(names, c.expected);
    }
}

} // namespace

namespace {

// Runs f on a thread of its own serving a call with the given deadline for the caller thread (0:
// unknown); the call's bounds are handed out once the call runs, so the test can interrupt it.
template <class F>
auto in_call(std::chrono::milliseconds deadline, std::promise<qmfs::call_bounds*>& bounds, F f, pid_t caller = 0)
{
    return std::async(std::launch::async, [deadline, &bounds, f, caller] {
        qmfs::call_bounds b(qmfs::call_bounds::clock::now() + deadline, caller);
        bounds.set_value(&b);
        return f();
    });
}

// What the kernel's interrupt does to the call: marks its bounds and wakes its wait.
void interrupt(qmfs::request_channel& channel, std::promise<qmfs::call_bounds*>& bounds)
{
    qmfs::call_bounds* b = bounds.get_future().get();
    b->interrupt();
    channel.wake(*b);
}

drv::byte_vector open_request(std::uint32_t drive)
{
    return drv::encode(drv::create_request{{drv::request_kind::create, drive, 0, 0}, 0, 0, 0, drv::disposition::open,
                                            u"\\f"});
}

drv::byte_vector close_request(std::uint32_t handle)
{
    return drv::encode_header_only({drv::request_kind::close, 0, 0, handle});
}

// What the call made of its requests, and its errno as a failed call would answer it.
struct call_outcome {
    std::vector<bool> answered;
    int error = 0;
};

} // namespace

// A file-system call has one deadline for all its requests: a slow service that answers each one
// within the answer bound still cannot hold the call past it. Once it is spent, no further request
// of the call goes out, except those that give a handle back.
TEST(request_channel, one_deadline_bounds_every_request_of_a_call)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    qmfs::request_channel channel;
    channel.set_answer_bound(60s);
    channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));

    std::promise<qmfs::call_bounds*> bounds;
    auto call = in_call(300ms, bounds, [&] {
        call_outcome out;
        out.answered.push_back(channel.call(request_from(1)).has_value()); // answered at once
        out.answered.push_back(channel.call(request_from(2)).has_value()); // never answered
        out.answered.push_back(channel.call(request_from(3)).has_value()); // the deadline is past
        channel.give_back(close_request(4));
        out.error = qmfs::unanswered_errno();
        return out;
    });
    auto first = qmfs::read_message(service_end);
    ASSERT_TRUE(first);
    complete(channel, drv::encode(drv::result_reply{{drv::request_kind::write, 0, drv::decode_request_header(*first)->request_id}, 1}));
    if (call.wait_for(20s) != std::future_status::ready) {
        channel.detach();
        FAIL() << "the call outlived its deadline by far";
    }
    const call_outcome out = call.get();
    EXPECT_EQ(out.answered, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(out.error, EIO);
    // The service saw the second request and the close, never the third request.
    std::vector<std::pair<drv::request_kind, std::uint32_t>> seen;
    while (service_end.wait_readable(100))
        if (auto msg = qmfs::read_message(service_end)) {
            auto h = drv::decode_request_header(*msg);
            seen.emplace_back(h->kind, h->handle);
        }
    EXPECT_EQ(seen, (std::vector<std::pair<drv::request_kind, std::uint32_t>>{{drv::request_kind::write, 2},
                                                                              {drv::request_kind::close, 4}}));
}

// The kernel's interrupt of a caller that its signal ends (or that is unknown) ends the wait at
// once (the answer bound is a minute), the call answers EINTR, and a reply that comes afterwards
// reaches nobody.
TEST(request_channel, an_interrupt_ends_the_calls_wait_at_once)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    qmfs::request_channel channel;
    channel.set_answer_bound(60s);
    channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));

    std::promise<qmfs::call_bounds*> bounds;
    auto call = in_call(60s, bounds, [&] {
        call_outcome out;
        out.answered.push_back(channel.call(request_from(1)).has_value());
        out.answered.push_back(channel.call(request_from(2)).has_value());
        out.error = qmfs::unanswered_errno();
        return out;
    });
    auto sent = qmfs::read_message(service_end);
    ASSERT_TRUE(sent);
    interrupt(channel, bounds);
    if (call.wait_for(20s) != std::future_status::ready) {
        channel.detach();
        FAIL() << "the interrupted call still waits";
    }
    const call_outcome out = call.get();
    EXPECT_EQ(out.answered, (std::vector<bool>{false, false}));
    EXPECT_EQ(out.error, EINTR);
    EXPECT_FALSE(service_end.wait_readable(100)) << "a request went out after the interrupt";
    complete(channel, drv::encode(drv::result_reply{{drv::request_kind::write, 0, drv::decode_request_header(*sent)->request_id}, 1}));
    EXPECT_TRUE(channel.connected());
}

// A caller that lives on after its signal (this test's thread, nothing pending): a request that
// changes the file is waited for until it is answered, so the call never fails for what happened;
// a read is given up once it has waited a second, with EINTR, and the call sends nothing more.
TEST(request_channel, a_caught_signal_ends_only_a_wait_that_applies_nothing_and_only_after_a_second)
{
    struct caught_case {
        const char* what;
        drv::byte_vector request;
        bool waited_for;
    };
    const caught_case cases[] = {
        {"write", request_from(1), true},
        {"open that makes its file",
         drv::encode(drv::create_request{{drv::request_kind::create, 0, 0, 0}, 0, 0, 0, drv::disposition::open_or_create, u"\\f"}),
         true},
        {"delete", drv::encode(drv::set_info_request{{drv::request_kind::set_info, 0, 0, 1}, drv::set_info_delete}), true},
        {"read", drv::encode(drv::read_request{{drv::request_kind::read, 0, 0, 1}, 0, 4096}), false},
        {"open of a file as it is", open_request(0), false},
    };
    const pid_t caller = ::gettid();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [driver_end, service_end] = platform::message_pipe::pair();
        qmfs::request_channel channel;
        channel.set_answer_bound(60s);
        channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));
        std::promise<qmfs::call_bounds*> bounds;
        auto call = in_call(
            60s, bounds,
            [&] {
                call_outcome out;
                out.answered.push_back(channel.call(c.request).has_value());
                out.answered.push_back(channel.call(request_from(2)).has_value());
                out.error = qmfs::unanswered_errno();
                return out;
            },
            caller);
        auto sent = qmfs::read_message(service_end);
        ASSERT_TRUE(sent);
        interrupt(channel, bounds);
        const auto id = drv::decode_request_header(*sent)->request_id;
        if (c.waited_for) {
            EXPECT_EQ(call.wait_for(qmfs::call_bounds::caught_signal_wait + 500ms), std::future_status::timeout)
                << "the call was given up";
            complete(channel, drv::encode(drv::result_reply{{drv::request_kind::write, 0, id}, 1}));
            auto next = qmfs::read_message(service_end);
            ASSERT_TRUE(next) << "the call's next request did not go";
            complete(channel, drv::encode(drv::result_reply{{drv::request_kind::write, 0,
                                                              drv::decode_request_header(*next)->request_id}, 2}));
        }
        if (call.wait_for(20s) != std::future_status::ready) {
            channel.detach();
            FAIL() << "the call still waits";
        }
        const call_outcome out = call.get();
        if (c.waited_for) {
            EXPECT_EQ(out.answered, (std::vector<bool>{true, true}));
        } else {
            EXPECT_EQ(out.answered, (std::vector<bool>{false, false}));
            EXPECT_EQ(out.error, EINTR);
            EXPECT_FALSE(service_end.wait_readable(100)) << "a request went out after the call was given up";
        }
    }
}

// A request whose caller was interrupted before the service answered: its request id, or nothing
// when the call went otherwise.
std::optional<std::uint32_t> abandoned_call(qmfs::request_channel& channel, platform::message_pipe& service_end,
                                            drv::byte_vector request)
{
    std::promise<qmfs::call_bounds*> bounds;
    auto call = in_call(60s, bounds, [&] { return channel.call(request).has_value(); });
    auto sent = qmfs::read_message(service_end);
    if (!sent)
        return std::nullopt;
    interrupt(channel, bounds);
    if (call.wait_for(20s) != std::future_status::ready || call.get())
        return std::nullopt;
    return drv::decode_request_header(*sent)->request_id;
}

// The same for an open of drive 7.
std::optional<std::uint32_t> abandoned_open(qmfs::request_channel& channel, platform::message_pipe& service_end)
{
    return abandoned_call(channel, service_end, open_request(7));
}

// What the channel sent after what the test sent first, up to the marker it posts now.
std::vector<drv::byte_vector> sent_before_marker(qmfs::request_channel& channel, platform::message_pipe& service_end)
{
    std::vector<drv::byte_vector> after;
    if (!channel.post(request_from(99))) {
        ADD_FAILURE() << "the marker did not go";
        return after;
    }
    while (auto msg = qmfs::read_message(service_end)) {
        if (drv::decode_request_header(*msg)->handle == 99)
            break;
        after.emplace_back(msg->begin(), msg->end());
    }
    return after;
}

// An open whose caller stopped waiting may still go ahead in the service: the handle of its late
// reply is given back (with the write side when it made a file), and nothing else is.
TEST(request_channel, the_handle_of_a_late_open_reply_is_given_back)
{
    struct late_case {
        const char* what;
        drv::open_status status;
        drv::open_information information;
        std::uint8_t is_folder;
        std::optional<std::uint8_t> write_side; // nullopt: nothing is given back
    };
    const late_case cases[] = {
        {"an existing file opened", drv::open_status::done, drv::open_information::opened, 0, 0},
        {"a file made", drv::open_status::done, drv::open_information::created, 0, 1},
        {"a file emptied", drv::open_status::done, drv::open_information::overwritten, 0, 1},
        {"a folder made", drv::open_status::done, drv::open_information::created, 1, 0},
        {"not found", drv::open_status::not_found, drv::open_information::opened, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [driver_end, service_end] = platform::message_pipe::pair();
        qmfs::request_channel channel;
        channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));
        const auto id = abandoned_open(channel, service_end);
        ASSERT_TRUE(id);
        drv::create_reply late{{drv::request_kind::create, 0, *id}};
        late.status = c.status;
        late.information = static_cast<std::uint32_t>(c.information);
        late.is_folder = c.is_folder;
        late.handle = c.status == drv::open_status::done ? 0x321 : 0;
        complete(channel, drv::encode(late));
        complete(channel, drv::encode(late)); // answered twice: given back once
        const std::vector<drv::byte_vector> after = sent_before_marker(channel, service_end);
        if (!c.write_side) {
            EXPECT_TRUE(after.empty());
            continue;
        }
        ASSERT_EQ(after.size(), 2u);
        auto cleanup = drv::decode_cleanup_request(after[0]);
        ASSERT_TRUE(cleanup);
        EXPECT_EQ(cleanup->h.drive_index, 7u);
        EXPECT_EQ(cleanup->h.handle, 0x321u);
        EXPECT_EQ(cleanup->write_side, *c.write_side);
        EXPECT_EQ(cleanup->read_side, 1);
        auto close = drv::decode_request_header(after[1]);
        EXPECT_EQ(close->kind, drv::request_kind::close);
        EXPECT_EQ(close->drive_index, 7u);
        EXPECT_EQ(close->handle, 0x321u);
    }
}

// A mapped read whose caller stopped waiting may still be answered with places in the cache file,
// whose blocks the service keeps pinned until they are released: the late reply's pin is released
// at once (once, for the read's drive), and nothing goes for a reply that carries the data.
TEST(request_channel, the_blocks_of_a_late_mapped_read_reply_are_released)
{
    struct late_case {
        const char* what;
        bool asked_mapped;
        bool answered_mapped;
    };
    const late_case cases[] = {
        {"a mapped reply to a mapped read", true, true},
        {"the data in the reply to a mapped read", true, false},
        {"the data in the reply to a read of its data", false, false},
    };
    const std::string data(4096, 'r');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [driver_end, service_end] = platform::message_pipe::pair();
        qmfs::request_channel channel;
        channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));
        drv::read_request read{{drv::request_kind::read, 7, 0, 0x55}, 0, 256u << 10};
        read.mapped = c.asked_mapped;
        const auto id = abandoned_call(channel, service_end, drv::encode(read));
        ASSERT_TRUE(id);
        drv::byte_vector late;
        if (c.answered_mapped) {
            late = drv::encode(drv::mapped_read_reply{{drv::request_kind::read, 0, *id}, 3, 0x1234, 256u << 10,
                                                      {{0, 256u << 10}}});
        } else {
            late = drv::encode(drv::read_reply{{drv::request_kind::read, 0, *id},
                                               drv::byte_span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())});
        }
        complete(channel, late);
        complete(channel, late); // answered twice: released once
        const std::vector<drv::byte_vector> after = sent_before_marker(channel, service_end);
        if (!c.answered_mapped) {
            EXPECT_TRUE(after.empty());
            continue;
        }
        ASSERT_EQ(after.size(), 1u);
        const auto release = drv::decode_release_request(after[0]);
        ASSERT_TRUE(release);
        EXPECT_EQ(release->h.kind, drv::request_kind::release);
        EXPECT_EQ(release->h.drive_index, 7u);
        EXPECT_EQ(release->pins, std::vector<std::uint64_t>{0x1234});
    }
}

// A reply that comes on the pipe after its caller stopped waiting, while nobody else calls, is read
// by the idle look: the handle of a late open goes back, and a later call still gets its own reply.
TEST(request_channel, late_replies_on_the_pipe_are_read_while_nobody_calls)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    qmfs::request_channel channel;
    channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));
    const auto late_id = abandoned_open(channel, service_end);
    ASSERT_TRUE(late_id);
    drv::create_reply late{{drv::request_kind::create, 0, *late_id}};
    late.status = drv::open_status::done;
    late.information = static_cast<std::uint32_t>(drv::open_information::opened);
    late.handle = 0x321;
    ASSERT_EQ(service_end.write(drv::encode(drv::ctl_call{drv::CTL_REPLY, 0, drv::encode(late)})).status,
              platform::pipe_status::ok);
    EXPECT_FALSE(service_end.wait_readable(100)) << "given back before anybody read the pipe";
    channel.read_idle();
    auto cleanup = qmfs::read_message(service_end);
    ASSERT_TRUE(cleanup);
    EXPECT_EQ(drv::decode_request_header(*cleanup)->kind, drv::request_kind::cleanup);
    EXPECT_EQ(drv::decode_request_header(*cleanup)->handle, 0x321u);
    auto close = qmfs::read_message(service_end);
    ASSERT_TRUE(close);
    EXPECT_EQ(drv::decode_request_header(*close)->kind, drv::request_kind::close);

    auto next = std::async(std::launch::async, [&] { return channel.call(request_from(5)); });
    auto request = qmfs::read_message(service_end);
    ASSERT_TRUE(request);
    const auto id = drv::decode_request_header(*request)->request_id;
    service_end.write(drv::encode(drv::ctl_call{drv::CTL_REPLY, 0,
        drv::encode(drv::result_reply{{drv::request_kind::write, 0, id}, 5})}));
    auto reply = next.get();
    auto r = reply ? drv::decode_result_reply(*reply) : std::nullopt;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 5u);
}

// The service's end seen by the caller reading the pipe fails every call waiting on it.
TEST(request_channel, the_pipes_end_seen_by_its_reader_fails_every_waiting_call)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    qmfs::request_channel channel;
    channel.attach(std::make_shared<platform::message_pipe>(std::move(driver_end)));
    std::vector<std::future<bool>> calls;
    for (std::uint32_t i = 0; i < 3; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] { return channel.call(request_from(i)).has_value(); }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(qmfs::read_message(service_end));
    service_end.close();
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(20s), std::future_status::ready) << "a call outlived the service's end";
        EXPECT_FALSE(c.get());
    }
}

// A service that stops reading lets the pipe fill up: a call waiting for room to send still ends
// by its deadline, or at once when interrupted; its cleanup and close go once there is room again.
TEST(request_channel, a_full_pipe_holds_a_call_no_longer_than_its_bounds)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    auto pipe = std::make_shared<platform::message_pipe>(std::move(driver_end));
    qmfs::request_channel channel;
    channel.set_answer_bound(60s);
    channel.attach(pipe);
    qmfs::job_queue later; // as the daemon has it: what may block on the pipe waits there
    channel.set_later([&](std::function<void()> job) { later.push(std::move(job)); });
    const drv::byte_vector filler(16384);
    const drv::byte_span part[] = {filler};
    int queued = 0;
    while (pipe->write_now(part).status == platform::pipe_status::ok)
        ++queued;
    ASSERT_GT(queued, 0);

    struct bounds_case {
        const char* what;
        std::chrono::milliseconds deadline;
        bool interrupted;
    };
    const bounds_case cases[] = {{"by the deadline", 300ms, false}, {"interrupted", 60s, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::promise<qmfs::call_bounds*> bounds;
        auto call = in_call(c.deadline, bounds, [&] {
            const bool answered = channel.call(request_from(1)).has_value();
            channel.give_back(close_request(5));
            return answered;
        });
        if (c.interrupted) {
            std::this_thread::sleep_for(100ms); // the call waits for room by now
            interrupt(channel, bounds);
        }
        if (call.wait_for(20s) != std::future_status::ready) {
            channel.detach();
            FAIL() << "the call waits for room in the pipe past its bounds";
        }
        EXPECT_FALSE(call.get());
    }
    // Room again: the filler, then the two closes the calls owed; their requests never went.
    std::vector<std::pair<drv::request_kind, std::uint32_t>> seen;
    for (int i = 0; i < queued; ++i)
        ASSERT_TRUE(qmfs::read_message(service_end));
    while (service_end.wait_readable(200))
        if (auto msg = qmfs::read_message(service_end)) {
            auto h = drv::decode_request_header(*msg);
            seen.emplace_back(h->kind, h->handle);
        }
    EXPECT_EQ(seen, (std::vector<std::pair<drv::request_kind, std::uint32_t>>{{drv::request_kind::close, 5},
                                                                              {drv::request_kind::close, 5}}));
}
