/*
 * Builds a geometry tree over a fake network layer and a fake connection inside a fresh temporary
 * folder, and checks at teardown that the tree is back at its baseline. SetUp seeds the fake
 * server with folder /a, file /a/f.txt and file /b.txt, then rebuild() makes the geometry with
 * short replay retries and a log callback that appends to logs_ under log_lock_. The helpers wrap
 * open, cleanup-then-close, listing, reading and writing on geo_. TearDown first drains the replay
 * queue, then checks invariants, pins and the root's open count, and finally removes the temporary
 * folder.
 */
#include "service/cache/tests/tree_fixture.hpp"

#include "service/cache/tests/names_collector.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <thread>

namespace filesys::testing {

void tree_test::SetUp()
{
    // mkdtemp fills in the trailing XXXXXX in place, so pattern holds the created folder's name
    // afterwards. If it fails, the assertion returns from SetUp before any tree is built.
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-tree-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    temp_dir_ = pattern;
    layer_.put_folder("/a");
    layer_.put_file("/a/f.txt", "in folder a");
    layer_.put_file("/b.txt", "bee contents");
    // A queue size of 1 is the default tree; a test that wants other settings calls rebuild again.
    rebuild(1);
}

void tree_test::rebuild(unsigned queue_size, bool outdating_only_for_listing)
{
    // The old geometry is destroyed before config_ is rebuilt, so the old tree is gone before a
    // new one is made.
    geo_.reset();
    config_ = geometry_config{};
    config_.cache_folder = temp_dir_ + "/cache";
    config_.cache_number = 7;
    config_.initial_cache_size = 16;
    config_.cache_size_increment = 8;
    config_.modifying_ops_queue_size = queue_size;
    config_.use_outdating_only_for_listing = outdating_only_for_listing;
    // Four attempts, with delays between 5 and 20 ms, keep the replay of failing changes quick in
    // tests.
    config_.replay_retries.attempts = 4;
    config_.replay_retries.first_delay = std::chrono::milliseconds(5);
    config_.replay_retries.max_delay = std::chrono::milliseconds(20);
    config_.replay_retries.drain_limit = std::chrono::milliseconds(5000);
    config_.recovery_root = recovery_root();
    // The callback takes log_lock_, the same lock logs() copies under, so a line appended while a
    // test reads the log is not torn.
    config_.log = [this](const std::string& line) {
        std::lock_guard guard(log_lock_);
        logs_.push_back(line);
    };
    // configure runs after the defaults, so a derived fixture's settings override them at every
    // rebuild.
    configure(config_);
    geo_ = std::make_unique<geometry>(&conn_, &conn_, &layer_, config_);
}

std::map<std::string, std::string> tree_test::recovered() const
{
    std::map<std::string, std::string> kept;
    // Kept files sit under recovery_root/<effective uid>, and the map keys are their paths
    // relative to that folder.
    const std::filesystem::path owner = std::filesystem::path(recovery_root()) / std::to_string(::geteuid());
    std::error_code ec;
    // The error_code overloads end the walk on any error, including a missing owner folder, so the
    // result is then empty instead of an exception being thrown.
    for (std::filesystem::recursive_directory_iterator it(owner, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        kept[it->path().lexically_relative(owner).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return kept;
}

void tree_test::TearDown()
{
    if (geo_) {
        // The drain comes first, so queued changes are replayed before invariants and pins are
        // checked. A failing ASSERT inside drain returns only from drain, so TearDown still
        // continues.
        drain();
        std::vector<std::string> problems = geo_->check_invariants();
        for (const auto& p : problems)
            ADD_FAILURE() << "tree invariant: " << p;
        EXPECT_EQ(geo_->root()->pins.load(), 0) << "a handle or a change still holds the tree";
        EXPECT_EQ(geo_->root()->open_count, 1u);
        geo_.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
}

entry* tree_test::open(const std::u16string& path, uint32_t disposition, uint32_t options, uint32_t access,
                       open_reply* reply)
{
    open_request req;
    req.disposition = disposition;
    req.options = options;
    req.access = access;
    open_reply local;
    // When the caller passes no reply, a local one takes it, so geo_->open always gets a valid
    // reference.
    return geo_->open(nullptr, path, req, reply != nullptr ? *reply : local);
}

file* tree_test::open_file(const std::u16string& path, uint32_t disposition, uint32_t access)
{
    entry* e = open(path, disposition, 0, access);
    return e != nullptr ? e->as_file() : nullptr;
}

void tree_test::close_handle(entry* e, bool write_side)
{
    geo_->cleanup(e, write_side, true);
    geo_->close(e);
}

std::vector<std::string> tree_test::list_names(folder* f)
{
    names_collector cb;
    EXPECT_TRUE(geo_->list(f, &cb));
    return cb.names;
}

std::string tree_test::read_all(file* f)
{
    // The buffer is sized from the file's current size, then shrunk to the count that read
    // returned, so a short read gives a shorter string.
    std::string out(static_cast<std::size_t>(f->size.load()), '\0');
    uint32_t n = geo_->read(f, 0, static_cast<uint32_t>(out.size()), out.data());
    out.resize(n);
    return out;
}

bool tree_test::write(file* f, uint64_t offset, const std::string& data)
{
    // Returns true only when every byte was accepted; the offset and length are narrowed to the
    // geometry's signed and 32-bit types.
    return geo_->write(f, static_cast<int64_t>(offset), static_cast<uint32_t>(data.size()), data.data()) ==
           data.size();
}

void tree_test::drain()
{
    // Polls every 2 ms for up to 10 seconds of steady-clock time, unaffected by the fake tick.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (geo_->queued_changes() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(geo_->queued_changes(), 0u) << "changes still queued";
}

std::vector<std::string> tree_test::logs() const
{
    std::lock_guard guard(log_lock_);
    return logs_;
}

} // namespace filesys::testing
