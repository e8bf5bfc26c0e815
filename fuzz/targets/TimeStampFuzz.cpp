// The storage writer's time-stamp parser: whatever it accepts prints back as the text it read,
// and every instant of the layout's range is read back exactly.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "WCollectionStorage/CollectionStorage.hpp"
#include "common/Registry.hpp"

namespace {

using QuorvaneFuzz::Require;

struct TCivil {
    int64_t Year;
    int Month;
    int Day;
};

// Proleptic Gregorian date of a day count from 1970-01-01.
TCivil civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string format(const WCollectionStorage::TTimeStamp& s) {
    const int64_t days = floorDiv(s.Seconds, 86400);
    const int64_t secOfDay = s.Seconds - days * 86400;
    const TCivil c = civilFromDays(days);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02lld:%02lld:%02lld.%03dZ",
                  static_cast<long long>(c.Year), c.Month, c.Day,
                  static_cast<long long>(secOfDay / 3600),
                  static_cast<long long>(secOfDay / 60 % 60), static_cast<long long>(secOfDay % 60),
                  s.Nanoseconds / 1'000'000);
    return buf;
}

// The text the parser should have seen, in its one canonical spelling: a two-digit hour and a
// point before the milliseconds.
std::string canonical(std::string_view text) {
    std::string out;
    if (text.size() == 23 && text[10] == 'T') {
        out.append(text.substr(0, 11)).append("0").append(text.substr(11));
    } else {
        out.append(text);
    }
    if (out.size() == 24 && out[19] == ',') out[19] = '.';
    return out;
}

// Seconds of 0000-01-01T00:00:00Z and of 9999-12-31T23:59:59Z.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;

int oneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = WCollectionStorage::ParseTimeStamp(text);
    if (!parsed.Ok) {
        Require(!parsed.Fault.empty(), "a refusal says why");
    } else {
        Require(parsed.Stamp.Nanoseconds >= 0 && parsed.Stamp.Nanoseconds < 1'000'000'000 &&
                    parsed.Stamp.Nanoseconds % 1'000'000 == 0,
                "whole milliseconds within the second");
        Require(format(parsed.Stamp) == canonical(text), "an accepted stamp prints back as read");
    }

    // Every instant of the layout's range, in each accepted spelling, is read back exactly.
    if (size >= 10) {
        uint64_t raw;
        std::memcpy(&raw, data, sizeof raw);
        WCollectionStorage::TTimeStamp want;
        want.Seconds =
            kFirstSecond +
            static_cast<int64_t>(raw % static_cast<uint64_t>(kLastSecond - kFirstSecond + 1));
        want.Nanoseconds = static_cast<int32_t>((data[8] | (data[9] << 8)) % 1000) * 1'000'000;
        std::string spelled = format(want);
        if (size > 10 && (data[10] & 1)) spelled[19] = ',';
        if (size > 10 && (data[10] & 2) && spelled[11] == '0') {
            spelled = spelled.substr(0, 11) + spelled.substr(12);
        }
        const auto back = WCollectionStorage::ParseTimeStamp(spelled);
        Require(back.Ok, "a stamp of the layout is accepted");
        Require(back.Stamp.Seconds == want.Seconds && back.Stamp.Nanoseconds == want.Nanoseconds,
                "a stamp of the layout is read exactly");
    }
    return 0;
}

[[maybe_unused]] const bool kRegistered = QuorvaneFuzz::Register("time_stamp", &oneInput);

}  // namespace
