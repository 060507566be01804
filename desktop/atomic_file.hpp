#pragma once
// Replaces a file whole: a crash leaves either the old file or the new one, never a part.

#include <cstdint>
#include <filesystem>
#include <span>

// Writes a temporary file beside the target (owner read/write only), syncs it and renames it
// over the target. False (and the target untouched) on any failure.
bool WriteFileAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> data);
