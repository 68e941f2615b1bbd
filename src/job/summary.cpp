#include "job/summary.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/jobState.h"

namespace {

// printf("%.Nf") in the C locale, whatever locale the host set, and valid JSON
// for every value: NaN prints as 0 and infinities as the largest finite double.
void appendFixed(std::string& out, double value, int decimals) {
    if (std::isnan(value)) value = 0;
    if (std::isinf(value)) value = value > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
    char buffer[400];  // the largest double in fixed notation has 309 digits
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    out.append(buffer, result.ptr);
}

void appendInt(std::string& out, long long value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace

std::string formatSummary() {
    // An empty box (a job without extent) reports the classic sentinels.
    const bool empty = boundsEmpty(job.bounds);
    std::string out;
    out.reserve(256);
    out += "{\"scale\":";
    appendFixed(out, job.scale, 2);
    out += ",\"offset\":{\"x\":";
    appendFixed(out, job.header.offsetX, 3);
    out += ",\"y\":";
    appendFixed(out, job.header.offsetY, 3);
    out += "},\"start\":{\"x\":";
    appendFixed(out, job.header.startX, 3);
    out += ",\"y\":";
    appendFixed(out, job.header.startY, 3);
    out += "},\"bounds\":{\"left\":";
    appendFixed(out, empty ? 9999.0 : job.bounds.minX, 2);
    out += ",\"top\":";
    appendFixed(out, empty ? 9999.0 : job.bounds.minY, 2);
    out += ",\"right\":";
    appendFixed(out, empty ? -9999.0 : job.bounds.maxX, 2);
    out += ",\"bottom\":";
    appendFixed(out, empty ? -9999.0 : job.bounds.maxY, 2);
    out += "},\"size\":{\"w\":";
    appendInt(out, job.header.sizeW);
    out += ",\"h\":";
    appendInt(out, job.header.sizeH);
    out += "},\"totalLines\":";
    appendInt(out, job.totalLines);
    out += ",\"totalTime\":";
    appendFixed(out, job.totalTime, 3);
    out += ",\"buildVersion\":";
    appendInt(out, kBuildVersion);
    out += "}";
    return out;
}
