#pragma once
// "DriverRequestTimeout" (REG_DWORD, seconds, in the service's key): how long one file-system call
// may wait for the service in all, however many requests it sends. The driver answers a call that
// outlives it with EIO; the service then stops the server waits of the requests nobody waits for.
// 0 or a missing value gives a minute; no value gives more than a day.

#include <chrono>

std::chrono::milliseconds driver_request_timeout();
