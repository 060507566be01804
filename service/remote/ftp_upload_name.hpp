#pragma once
// The temporary name an FTP upload goes to before it is renamed over its file: in the file's own
// folder (a rename stays within one file system and needs no other folder's rights), short enough
// for any server's name limit, and new for every upload so two uploads never share one.

#include <string>
#include <string_view>

namespace ftp {

inline constexpr std::string_view upload_temp_prefix = ".qm-upload-";

// For the drive path of a file, the drive path its upload goes to first.
std::string upload_temp_path(std::string_view path);
// Whether a listed name is such an upload in progress (ours or another drive's).
bool is_upload_temp_name(std::string_view name);

}  // namespace ftp
