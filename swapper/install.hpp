#pragma once
// Putting an update's files into the install folder. Each file is first written to a hidden file
// beside its target and checked against the digest of the signed list; only when every file of
// the update is staged are the targets replaced, each by one rename. A failure while replacing
// puts every file replaced so far back, so the install is either the old one or the new one.

#include "update/update_list.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace swapper {

inline constexpr std::string_view compressed_suffix = ".bz2";

struct staged_file {
    std::filesystem::path source;  // in the update folder
    std::filesystem::path target;  // in the install folder
    std::filesystem::path staged;  // hidden file beside the target holding the new bytes
    bool copy = false;             // the swapper's own file is copied, everything else moved
};

// The names in the update folder to install, in the order the system lists them: everything but
// the update list, its signature and the updater's pipe.
std::vector<std::string> list_update_folder(const std::filesystem::path& update_folder);

// Stages files of an update; removes the staged files it still holds when it goes.
class install_set {
public:
    install_set(std::filesystem::path update_folder, std::filesystem::path install_folder, const update::update_list& list)
        : update_folder_(std::move(update_folder)), install_folder_(std::move(install_folder)), list_(list) { }
    ~install_set();
    install_set(const install_set&) = delete;
    install_set& operator=(const install_set&) = delete;

    // Writes the file `name` of the update folder (unpacked when it ends with ".bz2") to its
    // staged file and checks its digest; throws swap_error.
    void stage(const std::string& name);
    // Replaces every target by its staged file; on failure restores the replaced ones and throws.
    void replace_all();

    const std::vector<staged_file>& files() const { return files_; }

private:
    std::filesystem::path update_folder_;
    std::filesystem::path install_folder_;
    const update::update_list& list_;
    std::vector<staged_file> files_;
};

// Deletes the update folder: its entries, then the folder. Nothing below it is followed and no
// folder inside it is emptied; failures are ignored.
void delete_update_folder(const std::filesystem::path& update_folder);

} // namespace swapper
