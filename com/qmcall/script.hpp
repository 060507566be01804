#pragma once
// The statements qmcall runs, one per line (blank lines and lines starting with # are skipped):
//     new NAME PROGID            create an object of the class and call it NAME
//     call NAME MEMBER [ARG...]  call a member by name; a property is read when it takes no arguments
//     put NAME MEMBER VALUE      set a property
//     release NAME               release the object
// Arguments are strings (double quotes group words; \" and \\ escape), which the object converts to
// the types its members take. An argument @VAR is a variable the member writes to (an [out]
// parameter); it is printed after the call. Each call prints "MEMBER = RESULT" when it has a result.

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/runtime/interfaces.hpp"

namespace qmcall {

// The words of a statement; nullopt for an unterminated quote.
std::optional<std::vector<std::string>> split_words(std::string_view line);

class script {
public:
    script(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
    ~script();
    script(const script&) = delete;
    script& operator=(const script&) = delete;

    // Runs one statement; false when it failed (the reason is written to err).
    bool run(const std::vector<std::string>& words);
    // Runs every statement of the stream; false when any failed.
    bool run_all(std::istream& in);

private:
    bool create(const std::string& name, const std::string& progid);
    bool call(const std::string& name, const std::string& member, const std::vector<std::string>& args, bool put);
    bool release(const std::string& name);

    std::ostream& out_;
    std::ostream& err_;
    std::map<std::string, com::com_ptr<com::IDispatch>> objects_;
};

} // namespace qmcall
