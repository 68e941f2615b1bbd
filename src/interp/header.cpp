#include "interp/header.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/jobState.h"
#include "raster/canvas.h"

using Json = nlohmann::json;

namespace {

// The provisional Canvas of "size" is never drawn into (the job runner replaces
// it), so a header cannot make it claim more than this.
constexpr int64_t kMaxProvisionalCanvasBytes = int64_t(64) << 20;

// Every read below checks the type first and uses only non-throwing accessors,
// so no byte sequence in a header line can raise an exception.

// The member of an object, or nullptr when it is absent.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// "number": any JSON number as a double.
bool readNumber(const Json* value, double& out) {
    if (value == nullptr || !value->is_number()) {
        return false;
    }
    // The unsigned test comes first: the library's integer pointer also
    // answers for unsigned values, reinterpreting their bits.
    if (auto u = value->get_ptr<const Json::number_unsigned_t*>()) {
        out = static_cast<double>(*u);
    } else if (auto i = value->get_ptr<const Json::number_integer_t*>()) {
        out = static_cast<double>(*i);
    } else {
        out = *value->get_ptr<const Json::number_float_t*>();
    }
    return true;
}

// "integer": a wider integer keeps its low 32 bits, a float truncates toward
// zero, true/false read 1/0. A float whose truncation leaves the 32-bit range
// has no int value, so it counts as the wrong type.
bool readInteger(const Json* value, int32_t& out) {
    if (value == nullptr) {
        return false;
    }
    if (auto u = value->get_ptr<const Json::number_unsigned_t*>()) {
        out = static_cast<int32_t>(static_cast<uint32_t>(*u));
    } else if (auto i = value->get_ptr<const Json::number_integer_t*>()) {
        out = static_cast<int32_t>(static_cast<uint32_t>(*i));
    } else if (auto f = value->get_ptr<const Json::number_float_t*>()) {
        double truncated = std::trunc(*f);
        if (!(truncated >= -2147483648.0 && truncated <= 2147483647.0)) {
            return false;
        }
        out = static_cast<int32_t>(truncated);
    } else if (auto b = value->get_ptr<const Json::boolean_t*>()) {
        out = *b ? 1 : 0;
    } else {
        return false;
    }
    return true;
}

const std::string* readString(const Json* value) {
    return value == nullptr ? nullptr : value->get_ptr<const Json::string_t*>();
}

// An object with numbers "x" and "y"; both are read before either is stored.
bool readPoint(const Json* value, double& x, double& y) {
    if (value == nullptr || !value->is_object()) {
        return false;
    }
    double readX = 0, readY = 0;
    if (!readNumber(member(*value, "x"), readX) || !readNumber(member(*value, "y"), readY)) {
        return false;
    }
    x = readX;
    y = readY;
    return true;
}

// A pixel count of the provisional Canvas: the declared size times the scale,
// truncated toward zero; false when that is not a non-negative 32-bit value.
bool provisionalExtent(int32_t declared, double scale, int32_t& pixels) {
    double truncated = std::trunc(declared * scale);
    if (!(truncated >= 0.0 && truncated <= 2147483647.0)) {
        return false; // also NaN and infinities
    }
    pixels = static_cast<int32_t>(truncated);
    return true;
}

// The Canvas that "size" makes when none exists. A size that gives no sane
// Canvas leaves none, with the Canvas fields as they were.
void makeProvisionalCanvas() {
    int32_t width = 0, height = 0;
    if (!provisionalExtent(job.header.sizeW, job.scale, width) || !provisionalExtent(job.header.sizeH, job.scale, height)) {
        return;
    }
    if (int64_t(width) * height * 4 > kMaxProvisionalCanvasBytes) {  // also keeps the 32-bit field
        return;
    }
    makeCanvas(width, height);
}

// Each apply function is given the key's value. A value of another JSON type
// than the key takes, or one lacking a member it needs, skips that key as a
// whole (none of its fields change); the other keys of the line still apply.

void applyRm(const Json& value) {
    readNumber(&value, job.header.rm);
}

void applyType(const Json& object, const Json& value) {
    const std::string* type = readString(&value);
    if (type == nullptr || *type != "knife") {
        return;
    }
    if (const std::string* action = readString(member(object, "action"))) {
        job.header.knifeStart = *action == "start";
    }
}

void applySize(const Json& value) {
    if (!value.is_object()) {
        return;
    }
    int32_t w = 0, h = 0;
    if (!readInteger(member(value, "w"), w) || !readInteger(member(value, "h"), h)) {
        return;
    }
    job.header.sizeW = w;
    job.header.sizeH = h;
    if (!job.canvas) {
        makeProvisionalCanvas();
    }
}

void applyDensity(const Json& value) {
    int32_t density = 0;
    if (!readInteger(&value, density)) {
        return;
    }
    // Ten times the value in 32-bit arithmetic: wraps like the int it is stored
    // from, without signed overflow.
    double raised = static_cast<int32_t>(static_cast<uint32_t>(density) * 10u);
    if (raised > job.density) {
        job.density = raised;
    }
}

void applyPowerFactor(const Json& value) {
    readNumber(&value, job.header.powerFactor);
}

void applyKeys(const Json& value) {
    if (!value.is_array() || value.size() < 2) {
        return;
    }
    const std::string* horizontal = readString(&value[0]);
    const std::string* vertical = readString(&value[1]);
    if (horizontal == nullptr || vertical == nullptr) {
        return;
    }
    // The first byte of the string; an empty string gives 0.
    job.header.horizontalKey = horizontal->empty() ? '\0' : (*horizontal)[0];
    job.header.verticalKey = vertical->empty() ? '\0' : (*vertical)[0];
    job.header.swapAxes = job.header.horizontalKey == 'y' || job.header.verticalKey == 'x';
}

} // namespace

// The line is not empty and its first byte is '#'. The JSON text runs from the
// first '{' through the last '}'; whatever stands around it is ignored.
void applyHeaderLine(const char* line, size_t length) {
    if (length > kMaxHeaderLineBytes) {
        return;
    }
    const char* first = static_cast<const char*>(std::memchr(line, '{', length));
    const char* last = line + length;
    while (last != line && last[-1] != '}') {
        --last;
    }
    if (first == nullptr || last == line || last <= first) {
        return; // no braces, or the last '}' before the first '{'
    }

    // Exactly one value, no comments, no callback; a syntax error gives a
    // discarded value instead of an exception.
    const Json object = Json::parse(first, last, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return;
    }

    // The keys apply in this fixed order, whatever their order in the text.
    if (const Json* value = member(object, "rm")) {
        applyRm(*value);
    }
    if (const Json* value = member(object, "offset")) {
        readPoint(value, job.header.offsetX, job.header.offsetY);
    }
    if (const Json* value = member(object, "start")) {
        readPoint(value, job.header.startX, job.header.startY);
    }
    if (const Json* value = member(object, "type")) {
        applyType(object, *value);
    }
    if (const Json* value = member(object, "size")) {
        applySize(*value);
    }
    if (const Json* value = member(object, "density")) {
        applyDensity(*value);
    }
    if (const Json* value = member(object, "powerFactor")) {
        applyPowerFactor(*value);
    }
    if (const Json* value = member(object, "keys")) {
        applyKeys(*value);
    }
}
