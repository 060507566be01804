#pragma once
// The version of a program file as its about box shows it: the "FileVersion" of the first
// translation in the file's version record.

#include <filesystem>
#include <optional>
#include <string>

// nullopt when the file has no version record or the record no such string. Without a path, the
// running program.
std::optional<std::string> ProgramFileVersion(const std::filesystem::path& program = {});
