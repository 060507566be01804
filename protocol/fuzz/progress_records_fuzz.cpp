// Every input is one message on a progress window's link, read both ways: as what a window sends
// the service and as what the service sends a window. Whatever the bytes, the readers refuse them or
// give a record that writes back to the same bytes; never a crash or a read past the message.

#include "protocol/progress_records.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace pr = progress_records;

namespace {

pr::bytes rewrite(const pr::window_record& r)
{
    if (auto* c = std::get_if<pr::cancel_request>(&r)) return pr::write_cancel(c->serial);
    return pr::write_reports(std::get<pr::reports_request>(r).on);
}

pr::bytes rewrite(const pr::service_record& r)
{
    if (auto* w = std::get_if<pr::window_event>(&r)) return pr::write_window(w->code);
    if (auto* b = std::get_if<pr::begin_event>(&r)) return pr::write_begin(b->serial, b->item_kind, b->total, b->name);
    if (auto* u = std::get_if<pr::update_event>(&r)) return pr::write_update(u->serial, u->done, u->total, u->state);
    if (auto* e = std::get_if<pr::end_event>(&r)) return pr::write_end(e->serial);
    if (auto* f = std::get_if<pr::network_fail_event>(&r)) return pr::write_network_fail(f->serial, f->text);
    if (auto* a = std::get_if<pr::cancel_answer_event>(&r)) return pr::write_cancel_answer(a->serial, a->outcome);
    return pr::write_network_cancelled(std::get<pr::network_cancelled_event>(r).serial);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> message(data, size);
    const pr::bytes input(message.begin(), message.end());
    if (auto r = pr::read_window_record(message); r && rewrite(*r) != input) std::abort();
    if (auto r = pr::read_service_record(message); r && rewrite(*r) != input) std::abort();
    return 0;
}
