/*
 * Does the client-side statistics work: normalising letters, keeping the subscription list with
 * the newest record first, and turning a 'us' reply into one calloc'd native block.
 * build_statistics_block works in two passes. First it parses each drive record and entry into
 * wire_drive values, bounds-checking every offset and count against the reply. Then it sizes one
 * block from the totals and copies the checked values and paths into it. Paths are only views into
 * the reply during the call; the returned block holds its own copies.
 */
#include "api/statistics_client.hpp"

#include "api/qmapi.h"
#include "platform/bytes.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qmapi {
namespace {

// Byte sizes on the wire: the reply head, a drive record of four u32s, a long entry (flags, u64
// offset, u64 size, path offset, reserved) and a short entry without the two u64s.
constexpr std::size_t head_size = 12;
constexpr std::size_t drive_record_size = 16;
constexpr std::size_t long_entry_size = 28;
constexpr std::size_t short_entry_size = 12;

// Upper-cases ASCII a to z only; any other byte passes through unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// path views bytes of the reply. has_path tells a zero offset (no text at all) apart from an empty
// text.
struct wire_entry {
    std::uint32_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string_view path;
    bool has_path = false;
    std::uint32_t reserved = 0;
};

struct wire_drive {
    std::vector<wire_entry> longs;
    std::vector<wire_entry> shorts;
};

// The NUL-terminated text at `offset`, which must lie inside the reply; 0 means no text.
bool text_at(std::span<const std::uint8_t> reply, std::uint32_t offset, wire_entry& e)
{
    if (offset == 0) return true;
    // Offsets inside the head are refused. For example, offset 5 fails, while offset 40 in a
    // 100-byte reply needs a NUL at or after byte 40.
    if (offset < head_size || offset >= reply.size()) return false;
    auto rest = reply.subspan(offset);
    auto end = std::find(rest.begin(), rest.end(), std::uint8_t { 0 });
    if (end == rest.end()) return false;
    e.path = std::string_view(reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(end - rest.begin()));
    e.has_path = true;
    return true;
}

// The `count` entries of `entry_size` bytes at `offset`, every field inside the reply.
bool read_entries(std::span<const std::uint8_t> reply, std::uint32_t offset, std::uint32_t count,
                  std::size_t entry_size, bool is_long, std::vector<wire_entry>& out)
{
    if (count == 0) return true;
    // The product is taken in 64 bits so that it cannot wrap. For example, 3 long entries at
    // offset 100 need 84 bytes, so the reply must be at least 184 bytes.
    if (offset < head_size || offset > reply.size()
        || static_cast<std::uint64_t>(count) * entry_size > reply.size() - offset)
        return false;
    platform::byte_reader r(reply.subspan(offset, count * entry_size));
    out.resize(count);
    for (auto& e : out) {
        e.flags = r.u32();
        if (is_long) {
            e.offset = r.u64();
            e.size = r.u64();
        }
        std::uint32_t path = r.u32();
        e.reserved = r.u32();
        // Path offsets count from the start of the whole reply, not from the entry list.
        if (!text_at(reply, path, e)) return false;
    }
    return r.ok();
}

// Rounds n up to a multiple of a; for example, align_up(20, 8) is 24.
std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

} // namespace

std::string normalize_letters(std::string_view letters)
{
    std::string out;
    for (char c : letters) {
        c = upper(c);
        // Non-letters and repeats are skipped, so each letter keeps the position of its first
        // occurrence.
        if (c < 'A' || c > 'Z' || out.find(c) != std::string::npos) continue;
        out.push_back(c);
    }
    return out;
}

void subscription_list::add_to_gather(std::string_view letters, std::uint32_t flags)
{
    // Nothing is normalised here: "cc" gives two records for C, each with one letter and one word.
    for (char c : letters) {
        subscription_record r;
        r.letters.assign(1, c);
        r.words.push_back(flags);
        records_.push_back(std::move(r));
    }
}

const subscription_record& subscription_list::add_update_interval(std::string_view normalized, std::int32_t interval,
                                                                  std::int32_t flag, std::int32_t extra)
{
    subscription_record fresh;
    fresh.interval = interval;
    fresh.flag = flag;
    fresh.extra = extra;
    fresh.identifier = next_identifier_++;
    // Identifiers wrap from the largest value back to 1, so 0 is never handed out.
    if (next_identifier_ == 0) next_identifier_ = 1;
    for (auto it = records_.begin(); it != records_.end();) {
        for (std::size_t i = 0; i < it->letters.size();) {
            // The comparison is upper-cased, so a lowercase letter from add_to_gather still
            // matches. It moves to the new record as stored, with its word, or with 0 when its
            // record has fewer words.
            if (normalized.find(upper(it->letters[i])) == std::string_view::npos) {
                ++i;
                continue;
            }
            fresh.letters.push_back(it->letters[i]);
            fresh.words.push_back(i < it->words.size() ? it->words[i] : 0);
            // i is not advanced after an erase, because the next letter now sits at i.
            it->letters.erase(i, 1);
            if (i < it->words.size()) it->words.erase(it->words.begin() + static_cast<std::ptrdiff_t>(i));
        }
        it = it->letters.empty() ? records_.erase(it) : std::next(it);
    }
    // The newest record goes to the front, so a reference to it stays valid while the list only
    // grows.
    records_.push_front(std::move(fresh));
    return records_.front();
}

void* build_statistics_block(std::span<const std::uint8_t> reply, std::size_t letter_count)
{
    // Read and check everything first; the native block is written only from checked values.
    std::vector<wire_drive> drives(letter_count);
    // The drive records lie together at the start of the block and the lists follow them, so the
    // first list a record points to is where the records end. The service writes no record for a
    // letter without a mounted drive: the letters left over stay zero.
    std::size_t records_end = reply.size();
    for (std::size_t i = 0; i < letter_count; ++i) {
        std::size_t at = head_size + i * drive_record_size;
        // For example, if drive 0's lists start at offset 44, records_end becomes 44. Only the
        // records at 12 and 28 then fit, and letters from index 2 on stay zero.
        if (at + drive_record_size > records_end) break;
        platform::byte_reader r(reply.subspan(at, drive_record_size));
        std::uint32_t long_offset = r.u32();
        std::uint32_t long_count = r.u32();
        std::uint32_t short_offset = r.u32();
        std::uint32_t short_count = r.u32();
        // A list with a count of 0 has no meaningful offset, so it does not bound the records.
        if (long_count != 0) records_end = std::min<std::size_t>(records_end, long_offset);
        if (short_count != 0) records_end = std::min<std::size_t>(records_end, short_offset);
        // A single bad entry in any drive fails the whole block.
        if (!read_entries(reply, long_offset, long_count, long_entry_size, true, drives[i].longs)
            || !read_entries(reply, short_offset, short_count, short_entry_size, false, drives[i].shorts))
            return nullptr;
    }

    std::size_t longs = 0, shorts = 0, text = 0;
    for (const auto& d : drives) {
        longs += d.longs.size();
        shorts += d.shorts.size();
        for (const auto* list : { &d.longs, &d.shorts })
            for (const auto& e : *list)
                if (e.has_path) text += e.path.size() + 1;
    }
    // The drive array comes first, then the long entries and the short entries, each aligned for
    // its type, then the packed texts.
    std::size_t long_at = align_up(letter_count * sizeof(QMSTAT_DRIVE), alignof(QMSTAT_LONG));
    std::size_t short_at = align_up(long_at + longs * sizeof(QMSTAT_LONG), alignof(QMSTAT_SHORT));
    std::size_t text_at_pos = short_at + shorts * sizeof(QMSTAT_SHORT);
    // At least one byte is asked for, so that an empty block is not mistaken for the nullptr
    // failure. calloc leaves the drive records of unread letters zero.
    auto* block = static_cast<unsigned char*>(std::calloc(1, std::max<std::size_t>(text_at_pos + text, 1)));
    if (!block) return nullptr;

    auto* drive_out = reinterpret_cast<QMSTAT_DRIVE*>(block);
    auto* long_out = reinterpret_cast<QMSTAT_LONG*>(block + long_at);
    auto* short_out = reinterpret_cast<QMSTAT_SHORT*>(block + short_at);
    char* text_out = reinterpret_cast<char*>(block + text_at_pos);
    // Paths are packed one after another in the order entries are written, and each returned
    // pointer points into the block.
    auto copy_path = [&](const wire_entry& e) -> const char* {
        if (!e.has_path) return nullptr;
        const char* p = text_out;
        std::memcpy(text_out, e.path.data(), e.path.size());
        text_out[e.path.size()] = 0;
        text_out += e.path.size() + 1;
        return p;
    };
    for (std::size_t i = 0; i < letter_count; ++i) {
        const auto& d = drives[i];
        drive_out[i].LongCount = static_cast<std::uint32_t>(d.longs.size());
        // Drives without entries get null list pointers rather than a pointer into the block.
        drive_out[i].Long = d.longs.empty() ? nullptr : long_out;
        for (const auto& e : d.longs)
            *long_out++ = QMSTAT_LONG { e.flags, e.offset, e.size, copy_path(e), e.reserved };
        drive_out[i].ShortCount = static_cast<std::uint32_t>(d.shorts.size());
        drive_out[i].Short = d.shorts.empty() ? nullptr : short_out;
        for (const auto& e : d.shorts)
            *short_out++ = QMSTAT_SHORT { e.flags, copy_path(e), e.reserved };
    }
    // The caller owns the block: a single calloc allocation holding every pointer it contains.
    return block;
}

} // namespace qmapi
