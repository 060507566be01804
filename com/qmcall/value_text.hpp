#pragma once
// How qmcall writes values and results: strings in double quotes with \" and \\ escaped, booleans
// as true/false, arrays in brackets, unsigned 32-bit results also in their signed form when that is
// negative ("4294967293 (-3)"), and result codes in hex with their name.

#include "com/runtime/variant.hpp"

#include <string>

namespace qmcall {

std::string value_text(const com::VARIANT& v);
std::string hresult_text(com::HRESULT h);

} // namespace qmcall
