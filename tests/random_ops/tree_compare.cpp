/*
 * Compares two folder trees. Each tree is walked into a sorted map from relative path to kind and
 * size. Every reference entry is then looked up on the target, and target entries the reference
 * lacks are reported as extra. File bytes are read only when kind and size already match. Output
 * stops growing at the limit, but both walks still run to the end.
 */
#include "tests/random_ops/tree_compare.hpp"

#include <fstream>
#include <map>

namespace random_ops {

namespace {

namespace fs = std::filesystem;

struct node {
    bool folder;
    std::uintmax_t size;
};

// Keys are paths relative to root, so the same entry under either root gets the same key. Folders
// get size 0, so they never differ by size.
std::map<std::string, node> walk(const fs::path& root)
{
    std::map<std::string, node> nodes;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        bool folder = e.is_directory();
        nodes[fs::relative(e.path(), root).string()] = { folder, folder ? 0 : e.file_size() };
    }
    return nodes;
}

bool same_bytes(const fs::path& a, const fs::path& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    // Both buffers have the same size, so while both files still hold data each pass reads equal
    // amounts from each.
    std::string ba(1 << 16, '\0'), bb(1 << 16, '\0');
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || ba.compare(0, fa.gcount(), bb, 0, fb.gcount()) != 0) return false;
    }
    // A read that reaches end of file sets failbit and ends the loop. The files agree only if
    // neither stream had a hard error and both reached their end together.
    return !fa.bad() && !fb.bad() && fa.eof() == fb.eof();
}

}  // namespace

std::vector<std::string> compare_trees(const fs::path& target, const fs::path& reference, std::size_t limit)
{
    std::vector<std::string> out;
    auto add = [&](std::string line) {
        if (out.size() < limit) out.push_back(std::move(line));
    };
    auto t = walk(target);
    auto r = walk(reference);
    for (const auto& [path, ref] : r) {
        auto it = t.find(path);
        if (it == t.end()) {
            add("missing on target: " + path);
        } else if (it->second.folder != ref.folder) {
            add(path + ": " + (ref.folder ? "a folder" : "a file") + " in the reference, not on target");
        } else if (it->second.size != ref.size) {
            add(path + ": size " + std::to_string(it->second.size) + " against " + std::to_string(ref.size));
        } else if (!ref.folder && !same_bytes(target / path, reference / path)) {
            add(path + ": bytes differ");
        }
    }
    for (const auto& [path, n] : t)
        if (!r.contains(path)) add("extra on target: " + path);
    return out;
}

}  // namespace random_ops
