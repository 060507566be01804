// The toolkit's local helper: deleting a folder with everything in it.
#pragma once

#include <filesystem>

namespace storage {

// Deletes the folder and its contents without following symbolic links and without crossing into
// another file system; an absolute path naming a folder (not a link, not "/") only. False with
// what is left when something could not be deleted.
bool delete_folder_tree(const std::filesystem::path& folder);

}  // namespace storage
