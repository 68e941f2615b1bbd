// Module entry: the only file that knows about Node. It converts arguments,
// calls into the core and converts results back; all state is in the job record.
#include <nan.h>

#include <cstring>
#include <string>
#include <uv.h>

#include "export/png.h"
#include "job/jobState.h"
#include "job/runJob.h"
#include "job/summary.h"
#include "raster/canvas.h"

#ifndef GCODE_ABI_VERSION
#define GCODE_ABI_VERSION NODE_MODULE_VERSION
#endif

namespace {

// The host's string conversion of `value` as UTF-8. Returns false with the
// host's exception pending when the conversion throws (a Symbol, say).
bool toUtf8(v8::Local<v8::Value> value, std::string& out) {
    v8::Local<v8::String> text;
    if (!Nan::To<v8::String>(value).ToLocal(&text)) return false;
    Nan::Utf8String utf8(text);
    out.assign(*utf8, static_cast<size_t>(utf8.length()));
    return true;
}

// A path holding a NUL would silently name a shorter file: refuse it the way
// Node's own file functions do.
bool checkPath(const std::string& path) {
    if (std::memchr(path.data(), '\0', path.size()) == nullptr) return true;
    v8::Local<v8::Value> error = Nan::TypeError("The argument 'path' must be a string without null bytes");
    Nan::Set(error.As<v8::Object>(), Nan::New("code").ToLocalChecked(),
             Nan::New("ERR_INVALID_ARG_VALUE").ToLocalChecked());
    Nan::ThrowError(error);
    return false;
}

// libuv's code for an errno value, so the error reads like Node's own.
int uvCode(int err) {
#ifdef _WIN32
    switch (err) {
        case ENOENT: return UV_ENOENT;
        case EACCES: return UV_EACCES;
        case EISDIR: return UV_EISDIR;
        case EMFILE: return UV_EMFILE;
        case EINVAL: return UV_EINVAL;
        default: return UV_EIO;
    }
#else
    return -err;
#endif
}

NAN_METHOD(buildVersion) {
    info.GetReturnValue().Set(kBuildVersion);
}

// readFile(path, scale, drawMode) -> summary text; throws when the job file
// cannot be opened (after "open file error" on standard output).
NAN_METHOD(readFile) {
    std::string path;
    if (!toUtf8(info[0], path)) return;
    double scale;
    if (!Nan::To<double>(info[1]).To(&scale)) return;
    uint32_t drawMode;
    if (!Nan::To<uint32_t>(info[2]).To(&drawMode)) return;
    if (!checkPath(path)) return;
    job.scale = scale;
    job.drawMode = drawMode != 0;
    int error = runJob(path.c_str());
    if (error != 0) {
        Nan::ThrowError(node::UVException(v8::Isolate::GetCurrent(), uvCode(error), "open", nullptr, path.c_str()));
        return;
    }
    info.GetReturnValue().Set(Nan::New(formatSummary()).ToLocalChecked());
}

// save(path) -> 0 when the PNG was written, else a non-zero code. Consumes the Canvas.
NAN_METHOD(save) {
    std::string path;
    if (!toUtf8(info[0], path)) return;
    if (!checkPath(path)) return;
    unsigned code = savePng(path.c_str(), job.canvas.get(), job.canvasWidth, job.canvasHeight);
    releaseCanvas();
    info.GetReturnValue().Set(static_cast<uint32_t>(code));
}

NAN_METHOD(getTotalTime) {
    info.GetReturnValue().Set(job.totalTime);
}

NAN_METHOD(getBounds) {
    info.GetReturnValue().Set(Nan::New(formatSummary()).ToLocalChecked());
}

void initModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
    Nan::SetMethod(exports, "buildVersion", buildVersion);
    Nan::SetMethod(exports, "readFile", readFile);
    Nan::SetMethod(exports, "save", save);
    Nan::SetMethod(exports, "getTotalTime", getTotalTime);
    Nan::SetMethod(exports, "getBounds", getBounds);
}

// The classic, non-context-aware record: one instance per process, loaded in
// the main thread.
node::node_module gcodeModule = {
    GCODE_ABI_VERSION, 0, nullptr, __FILE__, initModule, nullptr, "addon", nullptr, nullptr,
};

// Hands the record to the host when the library is loaded (a static initialiser).
struct ModuleRegistrar {
    ModuleRegistrar() { node_module_register(&gcodeModule); }
} registrar;

}  // namespace
