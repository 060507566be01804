/*
 * Unpacks every concatenated bzip2 stream of a source file into a target file, hashing the bytes
 * as they are written. unpack_bz2 reads through a duplicate of the source descriptor. It opens one
 * bz_stream_reader per stream and seeds it with the bytes the previous stream read past its end.
 * target_view grows the file and maps a new unpack_step window each time the written count reaches
 * the current capacity. Capacity never passes limit + 1, and at the end the file is cut to the
 * unpacked size.
 */
#include "update/unpack.hpp"

#include "update/messages.hpp"

#include <bzlib.h>

#include <algorithm>
#include <string>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace update {
namespace {

// Deleter for the unique_ptr holding the FILE opened on the duplicate descriptor.
struct file_close {
    void operator()(FILE* f) const { std::fclose(f); }
};

// One read stream; closed once, whatever way the unpacking ends.
class bz_stream_reader {
public:
    bz_stream_reader(FILE* in, std::vector<char>& leftover)
    {
        int status = BZ_OK;
        // Bytes the previous stream read past its end are handed in as the start of this one, so a
        // stream beginning inside that buffer is decoded whole.
        handle_ = BZ2_bzReadOpen(&status, in, 0, 0, leftover.empty() ? nullptr : leftover.data(),
                                 static_cast<int>(leftover.size()));
        // A null handle makes unpack_bz2 throw the BZ2 error right after construction.
        if (status != BZ_OK) handle_ = nullptr;
    }
    ~bz_stream_reader()
    {
        int status;
        if (handle_) BZ2_bzReadClose(&status, handle_);
    }
    bz_stream_reader(const bz_stream_reader&) = delete;
    bz_stream_reader& operator=(const bz_stream_reader&) = delete;

    BZFILE* get() const { return handle_; }

private:
    BZFILE* handle_ = nullptr;
};

// The 256 KB window of the target that the next bytes go to.
class target_view {
public:
    target_view(int fd, const std::filesystem::path& path) : fd_(fd), path_(path) { }
    ~target_view() { unmap(); }
    target_view(const target_view&) = delete;
    target_view& operator=(const target_view&) = delete;

    // Grows the file to `capacity` and maps the step starting at `offset`. The blocks are
    // reserved first: a store into a hole that the disk cannot fill would kill the process.
    void map(std::uint64_t offset, std::uint64_t capacity)
    {
        // The previous window is dropped before the file grows and the next one is mapped.
        unmap();
        if (::ftruncate(fd_, static_cast<off_t>(capacity)) != 0)
            throw_last_error("Error creating file mapping for file " + quoted(path_));
        if (int e = ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(capacity - offset)); e != 0)
            throw_last_error("Error creating file mapping for file " + quoted(path_), e);
        // The window is always unpack_step bytes long. Offsets are 0 or earlier capacities that
        // reached a full step, so they are multiples of 262144, which meets mmap's page alignment.
        // Writes stay below capacity, the file's size, because BZ2_bzRead is never given more than
        // capacity - written bytes.
        void* view = ::mmap(nullptr, unpack_step, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(offset));
        if (view == MAP_FAILED) throw_last_error("Error mapping file " + quoted(path_));
        view_ = static_cast<char*>(view);
    }

    char* data() const { return view_; }

    void unmap()
    {
        if (view_) ::munmap(view_, unpack_step);
        view_ = nullptr;
    }

private:
    int fd_;
    // path_ is held by reference, so the path passed in must outlive the view; it is used only in
    // error messages.
    const std::filesystem::path& path_;
    char* view_ = nullptr;
};

} // namespace

unpacked unpack_bz2(int source_fd, const std::filesystem::path& source, int target_fd,
                    const std::filesystem::path& target, std::uint64_t limit)
{
    const std::string bz2_failed = "BZ2 operation failed for file " + quoted(source);
    // Duplicating the descriptor lets fclose close only the copy, leaving source_fd open for the
    // caller. The copy shares the file offset, like any dup.
    int in_fd = ::fcntl(source_fd, F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<FILE, file_close> in(in_fd < 0 ? nullptr : ::fdopen(in_fd, "rb"));
    if (!in) {
        // fdopen failed, so the duplicate still has to be closed here.
        if (in_fd >= 0) ::close(in_fd);
        throw update_error("Error opening file " + quoted(source) + " for reading");
    }

    sha256 hash;
    target_view view(target_fd, target);
    // One byte past the limit is room enough to see that the stream goes on: the file never
    // holds more.
    const std::uint64_t most = limit + 1;
    // For example, with limit 100, most is 101 and the only window holds 101 bytes. With limit
    // 1,000,000, windows start at 0, 262144, 524288 and 786432, and the last has capacity
    // 1,000,001.
    std::uint64_t capacity = std::min<std::uint64_t>(unpack_step, most), written = 0, view_start = 0;
    view.map(0, capacity);
    std::vector<char> leftover;
    for (;;) {
        bz_stream_reader stream(in.get(), leftover);
        if (!stream.get()) throw update_error(bz2_failed);
        int status = BZ_OK;
        while (status == BZ_OK) {
            // The window is full, so the next one starts at the written count.
            if (written == capacity) {
                capacity = std::min<std::uint64_t>(written + unpack_step, most);
                view_start = written;
                view.map(view_start, capacity);
            }
            char* at = view.data() + (written - view_start);
            int n = BZ2_bzRead(&status, stream.get(), at, static_cast<int>(capacity - written));
            if (status != BZ_OK && status != BZ_STREAM_END) throw update_error(bz2_failed);
            hash.update({ reinterpret_cast<const std::uint8_t*>(at), static_cast<std::size_t>(n) });
            written += static_cast<std::uint64_t>(n);
            // Because capacity never passes most, this fires only when exactly limit + 1 bytes
            // have been written.
            if (written > limit)
                throw update_error("File " + quoted(source) + " unpacks to more than the " + std::to_string(limit)
                                   + " bytes of the signed update list");
        }
        // The stream ended: bytes read past it start the next stream, if any.
        void* unused = nullptr;
        int unused_count = 0;
        // The unused bytes point into the reader's buffer, so they are copied into leftover before
        // the reader closes at the end of this iteration.
        BZ2_bzReadGetUnused(&status, stream.get(), &unused, &unused_count);
        if (status != BZ_OK) throw update_error(bz2_failed);
        leftover.assign(static_cast<char*>(unused), static_cast<char*>(unused) + unused_count);
        // With nothing buffered, one byte is peeked to decide whether another stream follows. If
        // it does, the byte is pushed back for the next reader. Trailing bytes that do not start a
        // valid stream make the next read fail.
        if (leftover.empty()) {
            int c = std::fgetc(in.get());
            if (c == EOF) {
                if (std::ferror(in.get())) throw update_error(bz2_failed);
                break;
            }
            std::ungetc(c, in.get());
        }
    }
    view.unmap();
    // The file is still at capacity, so it is cut back. For example, 300,000 unpacked bytes under
    // a large limit leave it at 524288 until this call.
    if (::ftruncate(target_fd, static_cast<off_t>(written)) != 0)
        throw_last_error("Error opening file " + quoted(target) + " for writing");
    return { written, hash.finish() };
}

} // namespace update
