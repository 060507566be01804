#pragma once
// Files whose changes a service that died had not sent: set aside before the cache folder is
// cleared, and settled once the remembered drives came back.

#include "service/cache/unsent_leftovers.hpp"

#include <vector>

class drv_mgr;
class service_settings;

std::vector<filesys::unsent_leftover> set_aside_unsent(const service_settings& settings);
// Each file goes to its drive where that drive came back and the server still holds the copy it
// was based on, else into its owner's recovery folder; each is named in the log.
void settle_unsent_files(drv_mgr& drives, const std::vector<filesys::unsent_leftover>& leftovers);
