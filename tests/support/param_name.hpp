// Names and printing for parameterised GoogleTest suites whose cases carry a description: test
// names and failure messages show the description, never the raw bytes of the case.
#pragma once

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace testsupport {

// "unix folder, recent" -> "unix_folder__recent": a GoogleTest name (letters, digits, '_').
inline std::string param_name(std::string_view what)
{
    std::string n(what);
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

// INSTANTIATE_TEST_SUITE_P(..., testsupport::named_by<&case_type::what>()): names each case by
// its description member.
template <auto Member>
struct named_by {
    template <typename Info>
    std::string operator()(const Info& info) const
    {
        return param_name(info.param.*Member);
    }
};

}  // namespace testsupport
