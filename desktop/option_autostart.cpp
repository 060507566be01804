// The options record's one call into the client library.

#include "desktop/option.hpp"

#include "api/qmapi.h"

void COption::SetServiceAutostart(bool v)
{
    m_bServiceAutostart = v;
    ::SetServiceAutostart(v ? 1 : 0);
}
