/*
 * One function-local settings record, built on first call and shared by every caller.
 */
#include "service/ground/settings.hpp"

service_settings& global_settings()
{
    static service_settings settings;
    return settings;
}
