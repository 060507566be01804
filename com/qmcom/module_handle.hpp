#pragma once
// The handle set_hinstance gets: an address inside the loaded module that carries the library's
// internal module name, or null when no loaded module does.

struct HINSTANCE__;

namespace qmcom {

HINSTANCE__* internal_module_handle();

} // namespace qmcom
