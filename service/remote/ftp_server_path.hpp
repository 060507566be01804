// A remote path as a server type, a prefix and a list of folder names, written and read in the
// path syntaxes of several FTP server families. Nothing in the service builds one: the drives'
// FTP roads use plain '/'-separated path texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CServerPath {
public:
    // Families (bits 12-15) and, for FTP, the syntax in the low byte.
    static constexpr int ftp = 0x1000;
    static constexpr int local = 0x2000;
    enum syntax : int { unix_like = 0, vms = 1, drive_letter = 4, dot_separated = 8, dataset = 16, dataset_quoted = 32 };

    CServerPath() = default;
    explicit CServerPath(int server_type) : type_(server_type) {}
    explicit CServerPath(std::u16string_view path, int server_type = 0);
    CServerPath(const CServerPath& parent, std::u16string_view subdir);
    virtual ~CServerPath() = default;
    CServerPath(const CServerPath&) = default;
    CServerPath& operator=(const CServerPath&) = default;

    // Parses text (a folder, or with is_file a file whose name goes to file_name). Without a
    // known type the path is FTP and the syntax comes from the text. False for an empty path.
    bool set_path(std::u16string_view text, bool is_file = false, std::u16string* file_name = nullptr);
    std::u16string get_path() const;
    std::u16string format_filename(std::u16string_view file, bool omit_path = false) const;
    // "<type> <prefix length> [<prefix> ]<length> <segment> <length> <segment>..."
    std::u16string get_safe_path() const;
    bool set_safe_path(std::u16string_view text);
    bool add_subdir(std::u16string_view name);
    // Items "<length> <segment>" one after another.
    bool add_subdirs(std::u16string_view items);

    bool is_empty() const { return empty_; }
    int server_type() const { return type_; }
    const std::u16string& prefix() const { return prefix_; }
    const std::vector<std::u16string>& segments() const { return segments_; }
    bool has_parent() const { return !segments_.empty(); }
    CServerPath get_parent() const;
    std::u16string get_last_segment() const { return segments_.empty() ? std::u16string() : segments_.back(); }
    bool is_subdir_of(const CServerPath& other, bool ignore_case) const;
    bool is_parent_of(const CServerPath& other, bool ignore_case) const { return other.is_subdir_of(*this, ignore_case); }
    // " <length> <last segment>" for the path and each of its parents in turn.
    std::u16string parent_walk_text() const;

    bool operator==(const CServerPath& o) const {
        return empty_ == o.empty_ && type_ == o.type_ && prefix_ == o.prefix_ && segments_ == o.segments_;
    }
    bool operator!=(const CServerPath& o) const { return !(*this == o); }

private:
    int syntax_of() const { return type_ & 0xFF; }
    bool is_dataset() const { return (type_ & 0xF000) == ftp && (syntax_of() == dataset || syntax_of() == dataset_quoted); }

    bool empty_ = true;
    std::vector<std::u16string> segments_;
    std::u16string prefix_;
    int type_ = 0;
};
