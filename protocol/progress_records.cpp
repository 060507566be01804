/*
 * Builds and parses the progress-window records, each a u32 length, a u32 code and fields. Writers
 * append through a byte_writer and patch the length slot once every field is in. Readers open a
 * byte_reader, refuse a message whose length field differs from its size, dispatch on the code,
 * read the fields, and accept only when the reader stayed in bounds and used every byte. Texts are
 * cut to max_text when written and refused above it when read, so the writers stay within what the
 * readers take.
 */
#include "protocol/progress_records.hpp"

#include "platform/bytes.hpp"

namespace progress_records {
namespace {

// Longest name or text a record carries; longer ones are cut.
constexpr std::size_t max_text = 32768;

// The length slot is reserved first so done() can fill in the final size; fields() is used only
// before done(), which takes the buffer.
class record {
public:
    explicit record(std::uint32_t code)
    {
        w_.u32(0);
        w_.u32(code);
    }
    platform::byte_writer& fields() { return w_; }
    bytes done()
    {
        // For write_end the writer holds head plus serial, 12 bytes, so the length field reads 12.
        w_.patch_u32(0, static_cast<std::uint32_t>(w_.size()));
        return w_.take();
    }

private:
    platform::byte_writer w_;
};

bytes serial_only(std::uint32_t code, std::uint32_t serial)
{
    record r(code);
    r.fields().u32(serial);
    return r.done();
}

// The reader past the head when the length field names the whole message; the code is returned.
std::optional<std::uint32_t> open(platform::byte_reader& r, std::span<const std::uint8_t> message)
{
    // Both words are read before the check, so a message shorter than 8 bytes leaves the reader
    // not ok and is refused.
    const std::uint32_t length = r.u32();
    const std::uint32_t code = r.u32();
    if (!r.ok() || length != message.size()) return std::nullopt;
    return code;
}

template<class T>
std::optional<T> finished(platform::byte_reader& r, T value)
{
    // Trailing bytes refuse the record, so one message is exactly one record and a rewrite of it
    // gives back the same bytes.
    if (!r.ok() || r.remaining() != 0) return std::nullopt;
    return value;
}

} // namespace

bytes write_attach()
{
    record r(cmd::pwat);
    return r.done();
}

bytes write_window(std::uint32_t code)
{
    record r(code);
    return r.done();
}

bytes write_begin(std::uint32_t serial, std::uint32_t item_kind, std::uint64_t total, std::u16string_view name)
{
    // The name is cut to max_text UTF-16 units, and the stated count is taken after the cut so
    // that it matches the units written.
    name = name.substr(0, max_text);
    record r(cmd::pwbg);
    r.fields().u32(serial);
    r.fields().u32(item_kind);
    r.fields().u64(total);
    r.fields().u32(static_cast<std::uint32_t>(name.size()));
    r.fields().utf16(name);
    return r.done();
}

bytes write_update(std::uint32_t serial, std::uint64_t done, std::uint64_t total, std::uint32_t state)
{
    record r(cmd::pwup);
    r.fields().u32(serial);
    r.fields().u64(done);
    r.fields().u64(total);
    r.fields().u32(state);
    return r.done();
}

bytes write_end(std::uint32_t serial) { return serial_only(cmd::pwen, serial); }

bytes write_network_fail(std::uint32_t serial, std::string_view text)
{
    text = text.substr(0, max_text);
    record r(cmd::pwnf);
    r.fields().u32(serial);
    r.fields().u32(static_cast<std::uint32_t>(text.size()));
    r.fields().bytes(platform::as_bytes(text));
    return r.done();
}

bytes write_network_cancelled(std::uint32_t serial) { return serial_only(cmd::pwnc, serial); }

bytes write_cancel_answer(std::uint32_t serial, std::uint32_t outcome)
{
    record r(cmd::pwca);
    r.fields().u32(serial);
    r.fields().u32(outcome);
    return r.done();
}

bytes write_cancel(std::uint32_t serial) { return serial_only(cmd::pwcn, serial); }

bytes write_reports(bool on)
{
    record r(cmd::pwer);
    r.fields().u8(on ? 1 : 0);
    return r.done();
}

std::optional<service_record> read_service_record(std::span<const std::uint8_t> message)
{
    platform::byte_reader r(message);
    auto code = open(r, message);
    if (!code) return std::nullopt;
    switch (*code) {
    case cmd::pwcr:
    case cmd::pwds:
    case cmd::pwsh:
    case cmd::pwcl:
        // These four codes carry no fields, so any byte after the 8-byte head refuses the record.
        return finished<service_record>(r, window_event { *code });
    case cmd::pwbg: {
        begin_event e;
        e.serial = r.u32();
        e.item_kind = r.u32();
        e.total = r.u64();
        const std::uint32_t units = r.u32();
        // A count above max_text is refused before any text is read, in line with the writer's
        // cut.
        if (units > max_text) return std::nullopt;
        e.name = r.utf16(units);
        return finished<service_record>(r, std::move(e));
    }
    case cmd::pwup: {
        update_event e;
        e.serial = r.u32();
        e.done = r.u64();
        e.total = r.u64();
        e.state = r.u32();
        // States above retrying are refused, so a reader sees only the named update_state values.
        if (e.state > update_state::retrying) return std::nullopt;
        return finished<service_record>(r, e);
    }
    case cmd::pwen:
        return finished<service_record>(r, end_event { r.u32() });
    case cmd::pwnf: {
        network_fail_event e;
        e.serial = r.u32();
        const std::uint32_t size = r.u32();
        if (size > max_text) return std::nullopt;
        auto text = r.bytes(size);
        e.text.assign(text.begin(), text.end());
        return finished<service_record>(r, std::move(e));
    }
    case cmd::pwnc:
        return finished<service_record>(r, network_cancelled_event { r.u32() });
    case cmd::pwca: {
        cancel_answer_event e;
        e.serial = r.u32();
        e.outcome = r.u32();
        // Outcomes above runs_to_end are refused, so a reader sees only the named cancel_outcome
        // values.
        if (e.outcome > cancel_outcome::runs_to_end) return std::nullopt;
        return finished<service_record>(r, e);
    }
    default:
        return std::nullopt;
    }
}

std::optional<window_record> read_window_record(std::span<const std::uint8_t> message)
{
    platform::byte_reader r(message);
    auto code = open(r, message);
    if (!code) return std::nullopt;
    switch (*code) {
    case cmd::pwcn:
        return finished<window_record>(r, cancel_request { r.u32() });
    case cmd::pwer: {
        const std::uint8_t on = r.u8();
        // Only 0 or 1 is taken, so writing the parsed bool back gives the same byte.
        if (on > 1) return std::nullopt;
        return finished<window_record>(r, reports_request { on == 1 });
    }
    default:
        return std::nullopt;
    }
}

} // namespace progress_records
