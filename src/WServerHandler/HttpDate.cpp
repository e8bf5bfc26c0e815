/*
 * Formats a time as an HTTP date in UTC, taking day and month names from fixed tables so that the
 * locale has no effect.
 */
#include "WServerHandler/HttpDate.hpp"

#include <cstdio>

namespace WServerHandler {

std::string HttpDate(std::time_t t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    // tm_wday and tm_mon are zero-based, so they index the tables directly; tm_year counts from
    // 1900.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

}  // namespace WServerHandler
