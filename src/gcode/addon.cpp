// Module entry: the only file that knows about Node. It converts arguments,
// calls into the core and converts results back; all job data is in the job record.
#include <nan.h>

#include <uv.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <utility>

#include "export/png.h"
#include "base/jobState.h"
#include "job/runJob.h"
#include "job/summary.h"
#include "raster/canvas.h"

#ifndef GCODE_ABI_VERSION
#define GCODE_ABI_VERSION NODE_MODULE_VERSION
#endif

namespace {

// `error` (an Error or a TypeError) with a `code` property, as Node's own errors carry.
v8::Local<v8::Value> codedError(v8::Local<v8::Value> error, const char* code) {
    Nan::Set(error.As<v8::Object>(), Nan::New("code").ToLocalChecked(), Nan::New(code).ToLocalChecked());
    return error;
}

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
    Nan::ThrowError(codedError(Nan::TypeError("The argument 'path' must be a string without null bytes"),
                               "ERR_INVALID_ARG_VALUE"));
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

// The error readFile throws for a job file that cannot be opened.
v8::Local<v8::Value> openError(int err, const std::string& path) {
    return node::UVException(v8::Isolate::GetCurrent(), uvCode(err), "open", nullptr, path.c_str());
}

// --- Job options: the keys readFile and readFileAsync take in their options
// object, one row each. A key that is left out or undefined keeps its
// default; unknown keys are ignored.

struct JobOptions {
    Dialect dialect = Dialect::classic;
    double maxPixels = std::numeric_limits<double>::infinity();  // Canvas pixels
};

// False when `value` is not one the key takes.
bool readDialect(v8::Local<v8::Value> value, JobOptions& options) {
    if (!value->IsString()) return false;
    Nan::Utf8String text(value);
    const std::string name(*text, static_cast<size_t>(text.length()));
    if (name == "classic") options.dialect = Dialect::classic;
    else if (name == "standard") options.dialect = Dialect::standard;
    else return false;
    return true;
}

// The smallest Canvas is 2 x 2 pixels.
bool readMaxPixels(v8::Local<v8::Value> value, JobOptions& options) {
    if (!value->IsNumber()) return false;
    const double pixels = value.As<v8::Number>()->Value();
    if (!(pixels >= 4)) return false;  // also NaN
    options.maxPixels = pixels;
    return true;
}

struct OptionKey {
    const char* name;
    bool (*read)(v8::Local<v8::Value> value, JobOptions& options);
    const char* expected;  // for the error message
};

constexpr OptionKey kOptionKeys[] = {
    {"dialect", readDialect, "'classic' or 'standard'"},
    {"maxPixels", readMaxPixels, "a number of at least 4, or Infinity"},
};

// Reads the job options of argument `value` (undefined or null: none).
// Returns false with an exception pending for options that are not an
// object (ERR_INVALID_ARG_TYPE), a key with a value it does not take
// (ERR_INVALID_ARG_VALUE) or a throwing getter; nothing was changed then.
bool readJobOptions(v8::Local<v8::Value> value, JobOptions& options) {
    if (value->IsUndefined() || value->IsNull()) return true;
    if (!value->IsObject()) {
        Nan::ThrowError(
            codedError(Nan::TypeError("The \"options\" argument must be an object"), "ERR_INVALID_ARG_TYPE"));
        return false;
    }
    v8::Local<v8::Object> object = value.As<v8::Object>();
    for (const OptionKey& key : kOptionKeys) {
        v8::Local<v8::Value> given;
        if (!Nan::Get(object, Nan::New(key.name).ToLocalChecked()).ToLocal(&given)) return false;
        if (given->IsUndefined()) continue;
        if (!key.read(given, options)) {
            const std::string message = std::string("The property 'options.") + key.name + "' must be " + key.expected;
            Nan::ThrowError(codedError(Nan::TypeError(message.c_str()), "ERR_INVALID_ARG_VALUE"));
            return false;
        }
    }
    return true;
}

// Puts a call's options into the job record, where the run reads them.
void storeJobOptions(const JobOptions& options) {
    job.dialect = options.dialect;
    job.maxPixels = options.maxPixels;
}

// --- Asynchronous calls
//
// readFileAsync and saveAsync do the work of readFile and save on the libuv
// thread pool. The job record is process-wide, so these calls run one at a
// time, in call order: `waitingCalls` holds those not started yet. While one
// runs (`runningCall`), the synchronous functions that touch the record throw
// EBUSY rather than read or write it under the pool thread. Both variables
// belong to the host's main thread, the only one that reads or writes them,
// which is why they live here and not in the record.

struct AsyncCall;
AsyncCall* runningCall = nullptr;
std::deque<AsyncCall*> waitingCalls;

// onProgress is called at most once per 1 % of progress and per 50 ms.
constexpr double kProgressStep = 0.01;
constexpr uint64_t kProgressIntervalNs = 50'000'000;

enum class CallKind { readFile, save };

// One readFileAsync or saveAsync call. NAN runs Execute on a pool thread and
// the Handle...Callback functions on the main thread. The promise's resolver
// and the options object stay in the worker's persistent object; `callback`
// holds onProgress (empty when there is none).
struct AsyncCall final : Nan::AsyncProgressQueueWorker<double> {
    AsyncCall(CallKind kind, std::string path, v8::Local<v8::Function> onProgress)
        : Nan::AsyncProgressQueueWorker<double>(onProgress.IsEmpty() ? new Nan::Callback()
                                                                     : new Nan::Callback(onProgress)),
          kind(kind),
          path(std::move(path)),
          hasProgress(!onProgress.IsEmpty()) {}

    CallKind kind;
    std::string path; // UTF-8
    bool hasProgress;
    double scale = 0; // readFile's arguments, converted when the call was made
    bool drawMode = false;
    JobOptions options;
    int openErrno = 0;     // readFile: errno of a failed open, else 0
    unsigned saveCode = 0; // save: the code save returns

    // Pool thread: what goes to the main thread (the start and 1 % steps).
    const ExecutionProgress* progress = nullptr;
    double sentFraction = -1;
    // Main thread: what onProgress was last called with, and when.
    double reportedFraction = -1;
    uint64_t reportedAtNs = 0;
    bool progressThrew = false; // onProgress threw: no more calls, the promise rejects with it

    void Execute(const ExecutionProgress& executionProgress) override;
    void HandleProgressCallback(const double* fractions, size_t count) override;
    void HandleOKCallback() override;
    void report(double fraction);
};

// Pool thread, from runJob once per block read. Passes on the start and steps
// of at least 1 %; the end is reported by the main thread when the call settles.
void sendProgress(double fraction, void* context) {
    AsyncCall* call = static_cast<AsyncCall*>(context);
    if (fraction >= 1) return;
    if (call->sentFraction >= 0 && fraction - call->sentFraction < kProgressStep) return;
    call->sentFraction = fraction;
    call->progress->Send(&fraction, 1);
}

void AsyncCall::Execute(const ExecutionProgress& executionProgress) {
    if (kind == CallKind::save) {
        saveCode = savePng(path.c_str(), job.canvas.get(), job.canvasWidth, job.canvasHeight);
        releaseCanvas();
        return;
    }
    progress = &executionProgress;
    job.scale = scale;
    job.drawMode = drawMode;
    storeJobOptions(options);
    openErrno = runJob(path.c_str(), hasProgress ? sendProgress : nullptr, this);
    progress = nullptr;
}

// Main thread: calls onProgress(fraction) with the options object as `this`.
void AsyncCall::report(double fraction) {
    Nan::HandleScope scope;
    // A callback scope, so that promise reactions and next-tick callbacks the
    // handler queues run when it returns, as after any host callback.
    node::CallbackScope callbackScope(v8::Isolate::GetCurrent(), Nan::New(persistentHandle), *async_resource);
    v8::Local<v8::Value> options = GetFromPersistent("options");
    v8::Local<v8::Object> receiver =
        options->IsObject() ? options.As<v8::Object>() : Nan::GetCurrentContext()->Global();
    v8::Local<v8::Value> argv[] = {Nan::New(fraction)};
    Nan::TryCatch tryCatch;
    Nan::Call(*callback, receiver, 1, argv);
    reportedFraction = fraction;
    reportedAtNs = uv_hrtime();
    if (tryCatch.HasCaught()) {
        if (!tryCatch.CanContinue()) {
            tryCatch.ReThrow();
            return;
        }
        progressThrew = true;
        SaveToPersistent("progressError", tryCatch.Exception());
    }
}

// Main thread, with the fractions sent since the last time, in order. The
// first one (the start, 0) is always reported; of a later batch only its last
// fraction, when it is at least a step and an interval past the last report.
void AsyncCall::HandleProgressCallback(const double* fractions, size_t count) {
    for (size_t i = 0; i < count && !progressThrew; ++i) {
        double fraction = fractions[i];
        if (reportedFraction < 0) {
            report(fraction);
        } else if (i + 1 == count && fraction - reportedFraction >= kProgressStep &&
                   uv_hrtime() - reportedAtNs >= kProgressIntervalNs) {
            report(fraction);
        }
    }
}

void startNextCall() {
    if (runningCall != nullptr || waitingCalls.empty()) return;
    runningCall = waitingCalls.front();
    waitingCalls.pop_front();
    Nan::AsyncQueueWorker(runningCall);
}

// Settles a promise; it can only fail while the host is terminating, when there is nothing left to do.
void settle(v8::Local<v8::Promise::Resolver> resolver, bool resolve, v8::Local<v8::Value> value) {
    v8::Local<v8::Context> context = Nan::GetCurrentContext();
    v8::Maybe<bool> done = resolve ? resolver->Resolve(context, value) : resolver->Reject(context, value);
    static_cast<void>(done.IsJust());
}

// Main thread, after Execute and the progress still queued: the end of
// progress, the next call started, then the promise settled.
void AsyncCall::HandleOKCallback() {
    Nan::HandleScope scope;
    node::CallbackScope callbackScope(v8::Isolate::GetCurrent(), Nan::New(persistentHandle), *async_resource);
    if (kind == CallKind::readFile && openErrno == 0 && hasProgress && !progressThrew) report(1);

    bool resolve = true;
    v8::Local<v8::Value> value;
    if (progressThrew) {
        resolve = false;
        value = GetFromPersistent("progressError");
    } else if (kind == CallKind::save) {
        value = Nan::New<v8::Uint32>(saveCode);
    } else if (openErrno != 0) {
        resolve = false;
        value = openError(openErrno, path);
    } else {
        value = Nan::New(formatSummary()).ToLocalChecked();
    }
    v8::Local<v8::Promise::Resolver> resolver = GetFromPersistent("resolver").As<v8::Promise::Resolver>();

    runningCall = nullptr;
    startNextCall();
    settle(resolver, resolve, value);
}

// Reads options.onProgress: `onProgress` stays empty without options or
// without the key. Returns false with an exception pending for options that
// are not an object, an onProgress that is not a function, or a throwing getter.
bool readOptions(v8::Local<v8::Value> value, v8::Local<v8::Object>& options,
                 v8::Local<v8::Function>& onProgress) {
    if (value->IsUndefined() || value->IsNull()) return true;
    if (!value->IsObject()) {
        Nan::ThrowError(
            codedError(Nan::TypeError("The \"options\" argument must be an object"), "ERR_INVALID_ARG_TYPE"));
        return false;
    }
    options = value.As<v8::Object>();
    v8::Local<v8::Value> handler;
    if (!Nan::Get(options, Nan::New("onProgress").ToLocalChecked()).ToLocal(&handler)) return false;
    if (handler->IsUndefined()) return true;
    if (!handler->IsFunction()) {
        Nan::ThrowError(codedError(Nan::TypeError("The \"options.onProgress\" property must be a function"),
                                   "ERR_INVALID_ARG_TYPE"));
        return false;
    }
    onProgress = handler.As<v8::Function>();
    return true;
}

// Queues `call` behind the calls before it, with its promise's resolver.
void queueCall(AsyncCall* call, v8::Local<v8::Promise::Resolver> resolver, v8::Local<v8::Object> options) {
    call->SaveToPersistent("resolver", resolver);
    if (!options.IsEmpty()) call->SaveToPersistent("options", options);
    waitingCalls.push_back(call);
    startNextCall();
}

// Rejects with the exception `tryCatch` caught, unless the host is terminating.
void rejectCaught(v8::Local<v8::Promise::Resolver> resolver, Nan::TryCatch& tryCatch) {
    if (!tryCatch.CanContinue()) {
        tryCatch.ReThrow();
        return;
    }
    settle(resolver, false, tryCatch.Exception());
}

// --- The exported functions

NAN_METHOD(buildVersion) {
    info.GetReturnValue().Set(kBuildVersion);
}

// Throws EBUSY and returns true while an asynchronous call owns the record.
bool refuseWhileBusy(const char* name) {
    if (runningCall == nullptr) return false;
    std::string message = std::string(name) +
                          ": an asynchronous call (readFileAsync or saveAsync) is using the job record; "
                          "wait for its promise, or use the asynchronous functions, which queue";
    Nan::ThrowError(codedError(Nan::Error(message.c_str()), "EBUSY"));
    return true;
}

// readFile(path, scale, drawMode, options?) -> summary text; throws when the
// job file cannot be opened (after "open file error" on standard output), and
// before anything changes when an argument is refused.
NAN_METHOD(readFile) {
    if (refuseWhileBusy("readFile")) return;
    std::string path;
    if (!toUtf8(info[0], path)) return;
    double scale;
    if (!Nan::To<double>(info[1]).To(&scale)) return;
    uint32_t drawMode;
    if (!Nan::To<uint32_t>(info[2]).To(&drawMode)) return;
    if (!checkPath(path)) return;
    JobOptions options;
    if (!readJobOptions(info[3], options)) return;
    job.scale = scale;
    job.drawMode = drawMode != 0;
    storeJobOptions(options);
    int error = runJob(path.c_str());
    if (error != 0) {
        Nan::ThrowError(openError(error, path));
        return;
    }
    info.GetReturnValue().Set(Nan::New(formatSummary()).ToLocalChecked());
}

// save(path) -> 0 when the PNG was written, else a non-zero code. Consumes the Canvas.
NAN_METHOD(save) {
    if (refuseWhileBusy("save")) return;
    std::string path;
    if (!toUtf8(info[0], path)) return;
    if (!checkPath(path)) return;
    unsigned code = savePng(path.c_str(), job.canvas.get(), job.canvasWidth, job.canvasHeight);
    releaseCanvas();
    info.GetReturnValue().Set(static_cast<uint32_t>(code));
}

NAN_METHOD(getTotalTime) {
    if (refuseWhileBusy("getTotalTime")) return;
    info.GetReturnValue().Set(job.totalTime);
}

NAN_METHOD(getBounds) {
    if (refuseWhileBusy("getBounds")) return;
    info.GetReturnValue().Set(Nan::New(formatSummary()).ToLocalChecked());
}

// readFileAsync(path, scale, drawMode, options?) -> a promise of readFile's
// summary text; options holds readFile's keys and onProgress. The arguments are converted now, as readFile converts them; a
// conversion that fails rejects the promise at once with readFile's error.
NAN_METHOD(readFileAsync) {
    v8::Local<v8::Promise::Resolver> resolver;
    if (!v8::Promise::Resolver::New(Nan::GetCurrentContext()).ToLocal(&resolver)) return;
    info.GetReturnValue().Set(resolver->GetPromise());
    Nan::TryCatch tryCatch;
    std::string path;
    double scale;
    uint32_t drawMode;
    v8::Local<v8::Object> options;
    v8::Local<v8::Function> onProgress;
    JobOptions jobOptions;
    if (!toUtf8(info[0], path) || !Nan::To<double>(info[1]).To(&scale) ||
        !Nan::To<uint32_t>(info[2]).To(&drawMode) || !checkPath(path) ||
        !readOptions(info[3], options, onProgress) || !readJobOptions(info[3], jobOptions)) {
        rejectCaught(resolver, tryCatch);
        return;
    }
    AsyncCall* call = new AsyncCall(CallKind::readFile, std::move(path), onProgress);
    call->scale = scale;
    call->drawMode = drawMode != 0;
    call->options = jobOptions;
    queueCall(call, resolver, options);
}

// saveAsync(path) -> a promise of save's code.
NAN_METHOD(saveAsync) {
    v8::Local<v8::Promise::Resolver> resolver;
    if (!v8::Promise::Resolver::New(Nan::GetCurrentContext()).ToLocal(&resolver)) return;
    info.GetReturnValue().Set(resolver->GetPromise());
    Nan::TryCatch tryCatch;
    std::string path;
    if (!toUtf8(info[0], path) || !checkPath(path)) {
        rejectCaught(resolver, tryCatch);
        return;
    }
    queueCall(new AsyncCall(CallKind::save, std::move(path), v8::Local<v8::Function>()), resolver,
              v8::Local<v8::Object>());
}

void initModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
    Nan::SetMethod(exports, "buildVersion", buildVersion);
    Nan::SetMethod(exports, "readFile", readFile);
    Nan::SetMethod(exports, "save", save);
    Nan::SetMethod(exports, "getTotalTime", getTotalTime);
    Nan::SetMethod(exports, "getBounds", getBounds);
    Nan::SetMethod(exports, "readFileAsync", readFileAsync);
    Nan::SetMethod(exports, "saveAsync", saveAsync);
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

} // namespace
