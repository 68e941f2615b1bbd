// Module entry: the only file that knows about Node. It converts arguments,
// calls into the core and converts results back; all job data is in the job record.
#include <nan.h>

#include <uv.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "export/png.h"
#include "base/jobState.h"
#include "base/warnings.h"
#include "job/runJob.h"
#include "job/summary.h"
#include "motion/planner.h"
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

// A handle that holds an object; false for an empty one, which is what a read
// gives while the isolate is terminating.
bool isObject(v8::Local<v8::Value> value) {
    return !value.IsEmpty() && value->IsObject();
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

// A path argument: a string as UTF-8, or a Buffer (any Uint8Array) as the
// bytes of the name, for names that are not UTF-8. False with the host's
// exception pending when converting a string throws.
bool toPath(v8::Local<v8::Value> value, std::string& out) {
    if (value->IsUint8Array()) {
        v8::Local<v8::Uint8Array> bytes = value.As<v8::Uint8Array>();
        out.resize(bytes->ByteLength());
        if (!out.empty()) bytes->CopyContents(out.data(), out.size());
        return true;
    }
    return toUtf8(value, out);
}

// A path holding a NUL would silently name a shorter file: refuse it the way
// Node's own file functions do.
bool checkPath(const std::string& path) {
    if (std::memchr(path.data(), '\0', path.size()) == nullptr) return true;
    Nan::ThrowError(codedError(Nan::TypeError("The argument 'path' must be a string without null bytes"),
                               "ERR_INVALID_ARG_VALUE"));
    return false;
}

// save's target must be a string or a Buffer: converting anything else
// (undefined, a number) would name a file such as ./undefined.
bool checkSavePath(v8::Local<v8::Value> value) {
    if (value->IsString() || value->IsUint8Array()) return true;
    Nan::ThrowError(codedError(Nan::TypeError("The \"path\" argument must be of type string or an instance of Buffer"),
                               "ERR_INVALID_ARG_TYPE"));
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

// A C++ exception that reached the Node face, kept without allocating (the
// usual one is an allocation that failed).
struct Failure {
    bool outOfMemory = false;
    char what[160] = {};  // the exception's text otherwise; empty when there is none
};

// Inside a catch block: what was caught.
Failure caughtFailure() {
    Failure failure;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        failure.outOfMemory = true;
    } catch (const std::exception& exception) {
        std::strncpy(failure.what, exception.what(), sizeof failure.what - 1);
    } catch (...) {
    }
    return failure;
}

// The Error for a failure in the function `name`: code ENOMEM when memory ran
// out, else ERR_GCODE_INTERNAL with the exception's text.
v8::Local<v8::Value> failureError(const char* name, const Failure& failure) {
    char message[256];
    if (failure.outOfMemory) {
        std::snprintf(message, sizeof message, "%s: out of memory", name);
    } else {
        std::snprintf(message, sizeof message, "%s: internal error%s%s%s", name, failure.what[0] ? " (" : "",
                      failure.what, failure.what[0] ? ")" : "");
    }
    return codedError(Nan::Error(message), failure.outOfMemory ? "ENOMEM" : "ERR_GCODE_INTERNAL");
}

// Runs `body`; true when it threw, with what it threw in `failure`.
template <typename Body>
bool threw(Body&& body, Failure& failure) {
    try {
        body();
        return false;
    } catch (...) {
        failure = caughtFailure();
        return true;
    }
}

// Runs the body of an exported function; a C++ exception becomes the
// function's Error instead of ending the process (none may pass into V8).
template <typename Body>
void guarded(const char* name, Body&& body) {
    Failure failure;
    if (threw(body, failure)) Nan::ThrowError(failureError(name, failure));
}

// The error a call stopped by its AbortSignal rejects with, as Node's own
// (name AbortError, code ABORT_ERR, the signal's reason as its cause).
v8::Local<v8::Value> abortError(v8::Local<v8::Value> reason) {
    v8::Local<v8::Object> error = Nan::Error("The operation was aborted").As<v8::Object>();
    Nan::Set(error, Nan::New("name").ToLocalChecked(), Nan::New("AbortError").ToLocalChecked());
    Nan::Set(error, Nan::New("code").ToLocalChecked(), Nan::New("ABORT_ERR").ToLocalChecked());
    if (!reason.IsEmpty() && !reason->IsUndefined()) Nan::Set(error, Nan::New("cause").ToLocalChecked(), reason);
    return error;
}

// Runs a job; a C++ exception (out of memory) leaves the record as a stopped
// job does (abandonJob) on its way to the caller.
int runJobOrAbandon(const char* path, ProgressFn progress = nullptr, void* context = nullptr) {
    try {
        return runJob(path, progress, context);
    } catch (...) {
        abandonJob();
        throw;
    }
}

// --- Job options: the keys readFile and readFileAsync take in their options
// object, one row each. A key that is left out or undefined keeps its
// default; unknown keys are ignored.

struct JobOptions {
    Dialect dialect = Dialect::classic;
    double maxPixels = std::numeric_limits<double>::infinity();  // Canvas pixels
    TimeModel timeModel = TimeModel::classic;
    FirmwareMachine machine;
    Tool tool = Tool::automatic;
    YAxis yAxis = YAxis::down;
    bool yAxisGiven = false;  // else the dialect's default: 'up' in the standard dialect
    double maxPower = 0;      // 0: 'auto'
};

// A JavaScript string equal to `name`.
bool isText(v8::Local<v8::Value> value, const char* name) {
    if (!value->IsString()) return false;
    Nan::Utf8String text(value);
    return std::strcmp(*text, name) == 0 && std::strlen(name) == static_cast<size_t>(text.length());
}

// One of `names`, the enum's values in order, into `field`. False when
// `value` is none of them.
template <typename Enum, size_t count>
bool readName(v8::Local<v8::Value> value, const char* const (&names)[count], Enum& field) {
    for (size_t i = 0; i < count; ++i) {
        if (isText(value, names[i])) {
            field = static_cast<Enum>(i);
            return true;
        }
    }
    return false;
}

// False when `value` is not one the key takes.
bool readDialect(v8::Local<v8::Value> value, JobOptions& options) {
    static constexpr const char* kNames[] = {"classic", "standard"};
    return readName(value, kNames, options.dialect);
}

// The smallest Canvas is 2 x 2 pixels.
bool readMaxPixels(v8::Local<v8::Value> value, JobOptions& options) {
    if (!value->IsNumber()) return false;
    const double pixels = value.As<v8::Number>()->Value();
    if (!(pixels >= 4)) return false;  // also NaN
    options.maxPixels = pixels;
    return true;
}

bool readTimeModel(v8::Local<v8::Value> value, JobOptions& options) {
    static constexpr const char* kNames[] = {"classic", "firmware"};
    return readName(value, kNames, options.timeModel);
}

bool readTool(v8::Local<v8::Value> value, JobOptions& options) {
    static constexpr const char* kNames[] = {"auto", "laser", "pen"};
    return readName(value, kNames, options.tool);
}

bool readYAxis(v8::Local<v8::Value> value, JobOptions& options) {
    static constexpr const char* kNames[] = {"down", "up"};
    options.yAxisGiven = readName(value, kNames, options.yAxis);
    return options.yAxisGiven;
}

bool readMaxPower(v8::Local<v8::Value> value, JobOptions& options) {
    if (isText(value, "auto")) {
        options.maxPower = 0;
        return true;
    }
    if (!value->IsNumber()) return false;
    const double power = value.As<v8::Number>()->Value();
    if (!(power > 0 && std::isfinite(power))) return false;  // also NaN
    options.maxPower = power;
    return true;
}

// One number of the machine; left as it is when `value` is undefined.
bool readSetting(v8::Local<v8::Value> value, double& setting) {
    if (value->IsUndefined()) return true;
    if (!value->IsNumber()) return false;
    setting = value.As<v8::Number>()->Value();
    return true;
}

// The own property `name` of `object`, undefined when it has none: an option
// never comes from a prototype (an `Object.prototype.dialect` set anywhere in
// the app would change every call). False with the getter's exception pending.
bool property(v8::Local<v8::Object> object, const char* name, v8::Local<v8::Value>& value) {
    v8::Local<v8::String> key = Nan::New(name).ToLocalChecked();
    bool own = false;
    if (!Nan::HasOwnProperty(object, key).To(&own)) return false;
    if (!own) {
        value = Nan::Undefined();
        return true;
    }
    return Nan::Get(object, key).ToLocal(&value);
}

// A setting of the X and Y axes: one number for both, or {x, y}.
bool readAxes(v8::Local<v8::Object> machine, const char* name, double (&axes)[3]) {
    v8::Local<v8::Value> value;
    if (!property(machine, name, value)) return false;
    if (value->IsUndefined()) return true;
    if (value->IsNumber()) {
        axes[0] = axes[1] = value.As<v8::Number>()->Value();
        return true;
    }
    if (!value->IsObject() || value->IsArray()) return false;
    v8::Local<v8::Value> x, y;
    return property(value.As<v8::Object>(), "x", x) && readSetting(x, axes[0]) &&
           property(value.As<v8::Object>(), "y", y) && readSetting(y, axes[1]);
}

// The machine as firmwareMachineValid takes it, plannerBlocks an integer.
bool readMachine(v8::Local<v8::Value> value, JobOptions& options) {
    if (!value->IsObject() || value->IsArray() || value->IsFunction()) return false;
    v8::Local<v8::Object> object = value.As<v8::Object>();
    FirmwareMachine machine;
    v8::Local<v8::Value> junction, steps, blocks, zRate, zAccel;
    if (!readAxes(object, "maxRate", machine.maxRate) || !readAxes(object, "acceleration", machine.acceleration) ||
        !property(object, "zMaxRate", zRate) || !property(object, "zAcceleration", zAccel)) {
        return false;
    }
    // Z takes the X and Y settings (the smaller of the two) unless it has its own.
    machine.maxRate[2] = std::min(machine.maxRate[0], machine.maxRate[1]);
    machine.acceleration[2] = std::min(machine.acceleration[0], machine.acceleration[1]);
    if (!readSetting(zRate, machine.maxRate[2]) || !readSetting(zAccel, machine.acceleration[2]) ||
        !property(object, "junctionDeviation", junction) || !readSetting(junction, machine.junctionDeviation) ||
        !property(object, "stepsPerUnit", steps) || !readSetting(steps, machine.stepsPerUnit) ||
        !property(object, "plannerBlocks", blocks)) {
        return false;
    }
    if (!blocks->IsUndefined()) {
        if (!blocks->IsNumber()) return false;
        const double count = blocks.As<v8::Number>()->Value();
        // Checked before the conversion, which is undefined out of range.
        if (!(count >= kFirmwareBlocksMin && count <= kFirmwareBlocksMax) || std::trunc(count) != count) return false;
        machine.plannerBlocks = static_cast<int32_t>(count);
    }
    if (!firmwareMachineValid(machine)) return false;
    options.machine = machine;
    return true;
}

struct OptionKey {
    const char* name;
    bool (*read)(v8::Local<v8::Value> value, JobOptions& options);  // false: a value the key does not take
    const char* expected;  // for the error message
};

constexpr OptionKey kOptionKeys[] = {
    {"dialect", readDialect, "'classic' or 'standard'"},
    {"maxPixels", readMaxPixels, "a number of at least 4, or Infinity"},
    {"timeModel", readTimeModel, "'classic' or 'firmware'"},
    {"tool", readTool, "'auto', 'laser' or 'pen'"},
    {"yAxis", readYAxis, "'up' or 'down'"},
    {"maxPower", readMaxPower, "a finite number above 0, or 'auto'"},
    {"machine", readMachine,
     "an object whose maxRate and acceleration are numbers or {x, y} of numbers, zMaxRate, zAcceleration, "
     "junctionDeviation and stepsPerUnit numbers, each from 1e-6 to 1e9, and plannerBlocks an integer from 2 to 256"},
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
        if (!property(object, key.name, given)) return false;
        if (given->IsUndefined()) continue;
        bool read, threw;
        {
            Nan::TryCatch getter;  // a getter inside the value may throw too
            read = key.read(given, options);
            threw = getter.HasCaught();
            if (threw) getter.ReThrow();
        }
        if (threw) return false;
        if (!read) {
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
    job.timeModel = options.timeModel;
    job.machine = options.machine;
    job.tool = options.tool;
    job.yAxis = options.yAxisGiven ? options.yAxis : options.dialect == Dialect::standard ? YAxis::up : YAxis::down;
    job.maxPower = options.maxPower;
}

// --- Asynchronous calls
//
// readFileAsync and saveAsync do the work of readFile and save on the libuv
// thread pool. The job record is process-wide, so these calls run one at a
// time, in call order: `waitingCalls` holds those not started yet. While one
// runs (`runningCall`), the synchronous functions that touch the record throw
// EBUSY rather than read or write it under the pool thread. These variables
// belong to the thread that loaded the add-on, the only one that reads or
// writes them, which is why they live here and not in the record.

struct AsyncCall;
AsyncCall* runningCall = nullptr;
std::deque<AsyncCall*> waitingCalls;
uint64_t lastCallId = 0;
// The environment that loaded the add-on is ending: no call starts or settles any more.
bool environmentEnding = false;
// Calls made and not yet destroyed (their progress handle closes a loop turn after they settle).
size_t liveCalls = 0;

// Execute's end, for the environment's cleanup, which waits for it on the loading thread.
std::mutex executeMutex;
std::condition_variable executeEnded;
bool executing = false;

// onProgress is called at most once per 1 % of progress and per 50 ms.
constexpr double kProgressStep = 0.01;
constexpr uint64_t kProgressIntervalNs = 50'000'000;

enum class CallKind { readFile, save };

// One readFileAsync or saveAsync call. NAN runs Execute on a pool thread and
// the Handle...Callback functions on the loading thread. The promise's resolver,
// the options object, the AbortSignal and its listener stay in the worker's
// persistent object; `callback` holds onProgress (empty when there is none).
struct AsyncCall final : Nan::AsyncProgressQueueWorker<double> {
    AsyncCall(CallKind kind, std::string path, v8::Local<v8::Function> onProgress)
        : Nan::AsyncProgressQueueWorker<double>(onProgress.IsEmpty() ? new Nan::Callback()
                                                                     : new Nan::Callback(onProgress)),
          kind(kind),
          path(std::move(path)),
          hasProgress(!onProgress.IsEmpty()),
          id(++lastCallId) {
        ++liveCalls;
    }
    ~AsyncCall() override { --liveCalls; }

    CallKind kind;
    std::string path; // UTF-8
    bool hasProgress;
    uint64_t id;      // what the abort listener names the call by
    double scale = 0; // readFile's arguments, converted when the call was made
    bool drawMode = false;
    JobOptions options;
    int openErrno = 0;     // readFile: errno of a failed open, else 0
    unsigned saveCode = 0; // save: the code save returns
    bool failed = false;   // Execute caught a C++ exception, described by `failure`
    Failure failure;
    bool aborted = false;  // its signal aborted: the promise rejects with an AbortError

    // Pool thread: what goes to the loading thread (the start and 1 % steps).
    const ExecutionProgress* progress = nullptr;
    double sentFraction = -1;
    // Loading thread: what onProgress was last called with, and when.
    double reportedFraction = -1;
    uint64_t reportedAtNs = 0;
    bool progressThrew = false; // onProgress threw: no more calls, the promise rejects with it

    void Execute(const ExecutionProgress& executionProgress) override;
    void HandleProgressCallback(const double* fractions, size_t count) override;
    void HandleOKCallback() override;
    void report(double fraction);
};

// Pool thread, from runJob once per block read. Passes on the start and steps
// of at least 1 %; the end is reported by the loading thread when the call settles.
void sendProgress(double fraction, void* context) {
    AsyncCall* call = static_cast<AsyncCall*>(context);
    if (fraction >= 1) return;
    if (call->sentFraction >= 0 && fraction - call->sentFraction < kProgressStep) return;
    call->sentFraction = fraction;
    call->progress->Send(&fraction, 1);
}

void AsyncCall::Execute(const ExecutionProgress& executionProgress) {
    try {
        if (kind == CallKind::save) {
            saveCode = savePng(path.c_str(), job.canvas.get(), job.canvasWidth, job.canvasHeight);
            releaseCanvas();
        } else {
            progress = &executionProgress;
            job.scale = scale;
            job.drawMode = drawMode;
            storeJobOptions(options);
            openErrno = runJobOrAbandon(path.c_str(), hasProgress ? sendProgress : nullptr, this);
        }
    } catch (...) {
        failed = true;
        failure = caughtFailure();
    }
    progress = nullptr;
    std::lock_guard<std::mutex> lock(executeMutex);
    executing = false;
    executeEnded.notify_all();
}

// Loading thread: calls onProgress(fraction) with the options object as `this`.
void AsyncCall::report(double fraction) {
    Nan::HandleScope scope;
    // A callback scope, so that promise reactions and next-tick callbacks the
    // handler queues run when it returns, as after any host callback.
    node::CallbackScope callbackScope(v8::Isolate::GetCurrent(), Nan::New(persistentHandle), *async_resource);
    v8::Local<v8::Value> options = GetFromPersistent("options");
    v8::Local<v8::Object> receiver =
        isObject(options) ? options.As<v8::Object>() : Nan::GetCurrentContext()->Global();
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

// Loading thread, with the fractions sent since the last time, in order. The
// first one (the start, 0) is always reported; of a later batch only its last
// fraction, when it is at least a step and an interval past the last report.
void AsyncCall::HandleProgressCallback(const double* fractions, size_t count) {
    if (environmentEnding || aborted) return;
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
    if (environmentEnding || runningCall != nullptr || waitingCalls.empty()) return;
    runningCall = waitingCalls.front();
    waitingCalls.pop_front();
    jobCancel = false;
    {
        std::lock_guard<std::mutex> lock(executeMutex);
        executing = true;
    }
    Nan::AsyncQueueWorker(runningCall);
}

// Settles a promise; it can only fail while the host is terminating, when
// there is nothing left to do (nor when the resolver could not be read back).
void settle(v8::Local<v8::Promise::Resolver> resolver, bool resolve, v8::Local<v8::Value> value) {
    if (resolver.IsEmpty() || value.IsEmpty()) return;
    v8::Local<v8::Context> context = Nan::GetCurrentContext();
    v8::Maybe<bool> done = resolve ? resolver->Resolve(context, value) : resolver->Reject(context, value);
    static_cast<void>(done.IsJust());
}

// --- Abort signals
//
// One listener per signal, however many calls wait on it (an EventTarget
// warns past 10): the signal itself keeps the listener and the number of
// calls waiting on it, under two private keys, and the last of those calls to
// settle takes the listener off. The listener is a plain function whose data
// is the signal, never a FunctionTemplate: a template lives as long as its
// context, so one per call leaked.
//
// Every handle read back (a persistent slot, a private, a property) may come
// back empty while the isolate is terminating (a worker's terminate()): each
// is checked before use.

v8::Local<v8::Private> privateKey(const char* name) {
    return v8::Private::ForApi(v8::Isolate::GetCurrent(), Nan::New(name).ToLocalChecked());
}

// The call's saved "signal", "resolver", ...: empty when it has none or it cannot be read now.
v8::Local<v8::Value> saved(AsyncCall* call, const char* key) {
    v8::Local<v8::Value> value = call->GetFromPersistent(key);
    return value.IsEmpty() || value->IsUndefined() ? v8::Local<v8::Value>() : value;
}

bool sameSignal(AsyncCall* call, v8::Local<v8::Value> signal) {
    v8::Local<v8::Value> own = saved(call, "signal");
    return !own.IsEmpty() && own->StrictEquals(signal);
}

// A call that listened on its signal no longer waits on it: the last one takes the listener off.
void forgetSignal(AsyncCall* call) {
    v8::Local<v8::Value> value = saved(call, "signal");
    if (!isObject(value)) return;
    v8::Local<v8::Object> signal = value.As<v8::Object>();
    v8::Local<v8::Context> context = Nan::GetCurrentContext();
    Nan::TryCatch ignored;  // a signal whose removeEventListener throws keeps the listener
    v8::Local<v8::Value> waiters, listener, remove;
    if (!signal->GetPrivate(context, privateKey("gcode:abortWaiters")).ToLocal(&waiters) || !waiters->IsNumber() ||
        !signal->GetPrivate(context, privateKey("gcode:abortListener")).ToLocal(&listener)) {
        return;
    }
    const double left = waiters.As<v8::Number>()->Value() - 1;
    if (left > 0) {
        static_cast<void>(signal->SetPrivate(context, privateKey("gcode:abortWaiters"), Nan::New(left)).IsJust());
        return;
    }
    static_cast<void>(signal->DeletePrivate(context, privateKey("gcode:abortWaiters")).IsJust());
    static_cast<void>(signal->DeletePrivate(context, privateKey("gcode:abortListener")).IsJust());
    if (!Nan::Get(signal, Nan::New("removeEventListener").ToLocalChecked()).ToLocal(&remove) ||
        !remove->IsFunction()) {
        return;
    }
    v8::Local<v8::Value> argv[] = {Nan::New("abort").ToLocalChecked(), listener};
    static_cast<void>(Nan::Call(remove.As<v8::Function>(), signal, 2, argv).IsEmpty());
}

// The signal's reason, for the AbortError's cause.
v8::Local<v8::Value> abortReason(AsyncCall* call) {
    v8::Local<v8::Value> signal = saved(call, "signal");
    v8::Local<v8::Value> reason;
    if (!isObject(signal) || !Nan::Get(signal.As<v8::Object>(), Nan::New("reason").ToLocalChecked()).ToLocal(&reason)) {
        return v8::Local<v8::Value>();
    }
    return reason;
}

// Loading thread, after Execute and the progress still queued: the end of
// progress, the next call started, then the promise settled.
void AsyncCall::HandleOKCallback() {
    if (environmentEnding) return;  // nothing may call into JavaScript any more
    Nan::HandleScope scope;
    node::CallbackScope callbackScope(v8::Isolate::GetCurrent(), Nan::New(persistentHandle), *async_resource);
    // A job that ran to its end before it saw the abort is stopped all the same.
    if (aborted && kind == CallKind::readFile && openErrno == 0 && !failed) abandonJob();
    if (kind == CallKind::readFile && openErrno == 0 && hasProgress && !progressThrew && !aborted && !failed) {
        report(1);
    }

    bool resolve = true;
    v8::Local<v8::Value> value;
    if (aborted) {
        resolve = false;
        value = abortError(abortReason(this));
    } else if (failed) {
        resolve = false;
        value = failureError(kind == CallKind::save ? "saveAsync" : "readFileAsync", failure);
    } else if (progressThrew) {
        resolve = false;
        value = GetFromPersistent("progressError");
    } else if (kind == CallKind::save) {
        value = Nan::New<v8::Uint32>(saveCode);
    } else if (openErrno != 0) {
        resolve = false;
        value = openError(openErrno, path);
    } else {
        try {
            value = Nan::New(formatSummary()).ToLocalChecked();
        } catch (...) {
            resolve = false;
            value = failureError("readFileAsync", caughtFailure());
        }
    }
    v8::Local<v8::Value> resolver = saved(this, "resolver");
    forgetSignal(this);

    runningCall = nullptr;
    startNextCall();
    if (!resolver.IsEmpty()) settle(resolver.As<v8::Promise::Resolver>(), resolve, value);
}

// The abort listener of a signal (the function's data): the running call on
// it is asked to stop at its next cancel check and rejects when it has; the
// calls still waiting on it are dropped and reject at once.
void onAbort(const v8::FunctionCallbackInfo<v8::Value>& info) {
    if (environmentEnding) return;
    Nan::HandleScope scope;
    v8::Local<v8::Value> signal = info.Data();
    if (runningCall != nullptr && sameSignal(runningCall, signal)) {
        runningCall->aborted = true;
        jobCancel = true;
    }
    // Taken out of the queue first: settling and forgetting call into
    // JavaScript, which may queue more calls.
    std::vector<AsyncCall*> dropped;
    for (auto it = waitingCalls.begin(); it != waitingCalls.end();) {
        if (sameSignal(*it, signal)) {
            dropped.push_back(*it);
            it = waitingCalls.erase(it);
        } else {
            ++it;
        }
    }
    for (AsyncCall* call : dropped) {
        v8::Local<v8::Value> resolver = saved(call, "resolver");
        v8::Local<v8::Value> error = abortError(abortReason(call));
        forgetSignal(call);
        call->Destroy();  // never queued: its progress handle closes on the next loop turn
        if (!resolver.IsEmpty()) settle(resolver.As<v8::Promise::Resolver>(), false, error);
    }
}

// Reads options.onProgress and options.signal: each stays empty without
// options or without its key. Returns false with an exception pending for
// options that are not an object, an onProgress that is not a function, a
// signal that is not an AbortSignal, or a throwing getter.
bool readOptions(v8::Local<v8::Value> value, v8::Local<v8::Object>& options,
                 v8::Local<v8::Function>& onProgress, v8::Local<v8::Object>& signal) {
    if (value->IsUndefined() || value->IsNull()) return true;
    if (!value->IsObject()) {
        Nan::ThrowError(
            codedError(Nan::TypeError("The \"options\" argument must be an object"), "ERR_INVALID_ARG_TYPE"));
        return false;
    }
    options = value.As<v8::Object>();
    v8::Local<v8::Value> handler;
    if (!property(options, "onProgress", handler)) return false;
    if (!handler->IsUndefined()) {
        if (!handler->IsFunction()) {
            Nan::ThrowError(codedError(Nan::TypeError("The \"options.onProgress\" property must be a function"),
                                       "ERR_INVALID_ARG_TYPE"));
            return false;
        }
        onProgress = handler.As<v8::Function>();
    }
    v8::Local<v8::Value> given;
    if (!property(options, "signal", given)) return false;
    if (given->IsUndefined()) return true;
    // What Node's own functions accept as a signal: an object with "aborted"
    // and an addEventListener.
    bool hasAborted = false;
    v8::Local<v8::Value> add;
    if (given->IsObject()) {
        if (!Nan::Has(given.As<v8::Object>(), Nan::New("aborted").ToLocalChecked()).To(&hasAborted)) return false;
        if (hasAborted &&
            !Nan::Get(given.As<v8::Object>(), Nan::New("addEventListener").ToLocalChecked()).ToLocal(&add)) {
            return false;
        }
    }
    if (!hasAborted || !add->IsFunction()) {
        Nan::ThrowError(codedError(Nan::TypeError("The \"options.signal\" property must be an AbortSignal"),
                                   "ERR_INVALID_ARG_TYPE"));
        return false;
    }
    signal = given.As<v8::Object>();
    return true;
}

// True when the signal has aborted already. False with an exception pending
// when reading "aborted" throws.
bool signalAborted(v8::Local<v8::Object> signal, bool& aborted) {
    v8::Local<v8::Value> value;
    if (!Nan::Get(signal, Nan::New("aborted").ToLocalChecked()).ToLocal(&value)) return false;
    aborted = value->BooleanValue(v8::Isolate::GetCurrent());
    return true;
}

// Listens for the signal's "abort" on behalf of `call`: adds the signal's one
// listener when no call waits on it yet. False with an exception pending when
// addEventListener throws.
bool listenForAbort(AsyncCall* call, v8::Local<v8::Object> signal) {
    v8::Local<v8::Context> context = Nan::GetCurrentContext();
    v8::Local<v8::Value> waiters;
    if (!signal->GetPrivate(context, privateKey("gcode:abortWaiters")).ToLocal(&waiters)) return false;
    double count = waiters->IsNumber() ? waiters.As<v8::Number>()->Value() : 0;
    if (count == 0) {
        v8::Local<v8::Function> listener;
        v8::Local<v8::Value> add;
        if (!v8::Function::New(context, onAbort, signal).ToLocal(&listener) ||
            !Nan::Get(signal, Nan::New("addEventListener").ToLocalChecked()).ToLocal(&add) || !add->IsFunction()) {
            return false;
        }
        v8::Local<v8::Object> once = Nan::New<v8::Object>();
        Nan::Set(once, Nan::New("once").ToLocalChecked(), Nan::True());
        v8::Local<v8::Value> argv[] = {Nan::New("abort").ToLocalChecked(), listener, once};
        if (Nan::Call(add.As<v8::Function>(), signal, 3, argv).IsEmpty() ||
            !signal->SetPrivate(context, privateKey("gcode:abortListener"), listener).FromMaybe(false)) {
            return false;
        }
    }
    if (!signal->SetPrivate(context, privateKey("gcode:abortWaiters"), Nan::New(count + 1)).FromMaybe(false)) {
        return false;
    }
    call->SaveToPersistent("signal", signal);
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

// The environment that loaded the add-on ends (its worker thread is
// terminated or calls process.exit(), or the process exits): the host will
// unload the library next, so no pool thread may still run its code and no
// call may be left in the loop. The running job is stopped at its next block
// or batch and waited for; then the loop turns until every call is gone.
void onEnvironmentEnd(void* loop) {
    environmentEnding = true;
    while (!waitingCalls.empty()) {
        waitingCalls.front()->Destroy();
        waitingCalls.pop_front();
    }
    jobCancel = true;
    {
        std::unique_lock<std::mutex> lock(executeMutex);
        executeEnded.wait(lock, [] { return !executing; });
    }
    while (liveCalls > 0) {
        uv_run(static_cast<uv_loop_t*>(loop), UV_RUN_NOWAIT);
        if (liveCalls > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    runningCall = nullptr;
}

// process.on('exit') listener: Node joins its thread pool before the
// environment's cleanup hook runs, so a process.exit() during a job would wait
// for the whole job. This stops the running job at its next cancel check and
// starts nothing more: the exit then waits for that check only.
void onProcessExit(const v8::FunctionCallbackInfo<v8::Value>&) {
    environmentEnding = true;
    jobCancel = true;
}

// Adds onProcessExit to the loading thread's `process` (a worker's own, in a worker).
void listenForExit() {
    Nan::TryCatch ignored;  // without a usable process object the cleanup hook still stops the job, later
    v8::Local<v8::Context> context = Nan::GetCurrentContext();
    v8::Local<v8::Value> process, on;
    v8::Local<v8::Function> listener;
    if (!Nan::Get(context->Global(), Nan::New("process").ToLocalChecked()).ToLocal(&process) ||
        !process->IsObject() ||
        !Nan::Get(process.As<v8::Object>(), Nan::New("on").ToLocalChecked()).ToLocal(&on) || !on->IsFunction() ||
        !v8::Function::New(context, onProcessExit).ToLocal(&listener)) {
        return;
    }
    v8::Local<v8::Value> argv[] = {Nan::New("exit").ToLocalChecked(), listener};
    static_cast<void>(Nan::Call(on.As<v8::Function>(), process.As<v8::Object>(), 2, argv).IsEmpty());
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
// before anything changes when an argument or an option is refused.
// A job that throws (out of memory) leaves what a stopped job leaves (abandonJob).
NAN_METHOD(readFile) {
    guarded("readFile", [&] {
        if (refuseWhileBusy("readFile")) return;
        std::string path;
        if (!toPath(info[0], path)) return;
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
        jobCancel = false;
        const int error = runJobOrAbandon(path.c_str());
        if (error != 0) {
            Nan::ThrowError(openError(error, path));
            return;
        }
        info.GetReturnValue().Set(Nan::New(formatSummary()).ToLocalChecked());
    });
}

// save(path) -> 0 when the PNG was written, else a non-zero code. Consumes the Canvas.
NAN_METHOD(save) {
    guarded("save", [&] {
        if (refuseWhileBusy("save")) return;
        std::string path;
        if (!checkSavePath(info[0]) || !toPath(info[0], path)) return;
        if (!checkPath(path)) return;
        unsigned code = savePng(path.c_str(), job.canvas.get(), job.canvasWidth, job.canvasHeight);
        releaseCanvas();
        info.GetReturnValue().Set(static_cast<uint32_t>(code));
    });
}

NAN_METHOD(getTotalTime) {
    if (refuseWhileBusy("getTotalTime")) return;
    info.GetReturnValue().Set(job.totalTime);
}

// getWarnings() -> the last job's warnings: [{ code, message, line, count }].
NAN_METHOD(getWarnings) {
    guarded("getWarnings", [&] {
        if (refuseWhileBusy("getWarnings")) return;
        const std::vector<WarningText> texts = warningTexts();
        v8::Local<v8::Array> list = Nan::New<v8::Array>(static_cast<uint32_t>(texts.size()));
        for (uint32_t i = 0; i < texts.size(); ++i) {
            v8::Local<v8::Object> item = Nan::New<v8::Object>();
            Nan::Set(item, Nan::New("code").ToLocalChecked(), Nan::New(texts[i].code).ToLocalChecked());
            Nan::Set(item, Nan::New("message").ToLocalChecked(), Nan::New(texts[i].message).ToLocalChecked());
            Nan::Set(item, Nan::New("line").ToLocalChecked(), Nan::New(static_cast<double>(texts[i].line)));
            Nan::Set(item, Nan::New("count").ToLocalChecked(), Nan::New(static_cast<double>(texts[i].count)));
            Nan::Set(list, i, item);
        }
        info.GetReturnValue().Set(list);
    });
}

NAN_METHOD(getBounds) {
    guarded("getBounds", [&] {
        if (refuseWhileBusy("getBounds")) return;
        info.GetReturnValue().Set(Nan::New(formatSummary()).ToLocalChecked());
    });
}

// Runs the body of an asynchronous function after its promise is made: a C++
// exception rejects the promise with the function's Error.
template <typename Body>
void guardedAsync(const char* name, v8::Local<v8::Promise::Resolver> resolver, Body&& body) {
    Failure failure;
    if (threw(body, failure)) settle(resolver, false, failureError(name, failure));
}

// readFileAsync(path, scale, drawMode, options?) -> a promise of readFile's
// summary text; options holds readFile's keys, onProgress and signal. The arguments are converted now, as readFile converts them; a
// conversion that fails rejects the promise at once with readFile's error. An
// options.signal that has aborted already rejects at once with an AbortError,
// without running the job or changing the record.
NAN_METHOD(readFileAsync) {
    v8::Local<v8::Promise::Resolver> resolver;
    if (!v8::Promise::Resolver::New(Nan::GetCurrentContext()).ToLocal(&resolver)) return;
    info.GetReturnValue().Set(resolver->GetPromise());
    guardedAsync("readFileAsync", resolver, [&] {
        Nan::TryCatch tryCatch;
        std::string path;
        double scale;
        uint32_t drawMode;
        v8::Local<v8::Object> options;
        v8::Local<v8::Function> onProgress;
        v8::Local<v8::Object> signal;
        bool aborted = false;
        JobOptions jobOptions;
        if (!toPath(info[0], path) || !Nan::To<double>(info[1]).To(&scale) ||
            !Nan::To<uint32_t>(info[2]).To(&drawMode) || !checkPath(path) ||
            !readOptions(info[3], options, onProgress, signal) || !readJobOptions(info[3], jobOptions) ||
            (!signal.IsEmpty() && !signalAborted(signal, aborted))) {
            rejectCaught(resolver, tryCatch);
            return;
        }
        if (aborted) {
            v8::Local<v8::Value> reason;
            if (!Nan::Get(signal, Nan::New("reason").ToLocalChecked()).ToLocal(&reason)) {
                rejectCaught(resolver, tryCatch);
                return;
            }
            settle(resolver, false, abortError(reason));
            return;
        }
        AsyncCall* call = new AsyncCall(CallKind::readFile, std::move(path), onProgress);
        call->scale = scale;
        call->drawMode = drawMode != 0;
        call->options = jobOptions;
        if (!signal.IsEmpty() && !listenForAbort(call, signal)) {
            call->Destroy();
            rejectCaught(resolver, tryCatch);
            return;
        }
        queueCall(call, resolver, options);
    });
}

// saveAsync(path) -> a promise of save's code.
NAN_METHOD(saveAsync) {
    v8::Local<v8::Promise::Resolver> resolver;
    if (!v8::Promise::Resolver::New(Nan::GetCurrentContext()).ToLocal(&resolver)) return;
    info.GetReturnValue().Set(resolver->GetPromise());
    guardedAsync("saveAsync", resolver, [&] {
        Nan::TryCatch tryCatch;
        std::string path;
        if (!checkSavePath(info[0]) || !toPath(info[0], path) || !checkPath(path)) {
            rejectCaught(resolver, tryCatch);
            return;
        }
        queueCall(new AsyncCall(CallKind::save, std::move(path), v8::Local<v8::Function>()), resolver,
                  v8::Local<v8::Object>());
    });
}

void initModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
    Nan::SetMethod(exports, "buildVersion", buildVersion);
    Nan::SetMethod(exports, "readFile", readFile);
    Nan::SetMethod(exports, "save", save);
    Nan::SetMethod(exports, "getTotalTime", getTotalTime);
    Nan::SetMethod(exports, "getBounds", getBounds);
    Nan::SetMethod(exports, "readFileAsync", readFileAsync);
    Nan::SetMethod(exports, "saveAsync", saveAsync);
    Nan::SetMethod(exports, "getWarnings", getWarnings);
    node::AddEnvironmentCleanupHook(v8::Isolate::GetCurrent(), onEnvironmentEnd, Nan::GetCurrentEventLoop());
    listenForExit();
}

// The classic, non-context-aware record: one instance per process, in the
// thread that loads it first.
node::node_module gcodeModule = {
    GCODE_ABI_VERSION, 0, nullptr, __FILE__, initModule, nullptr, "addon", nullptr, nullptr,
};

// Hands the record to the host when the library is loaded (a static initialiser).
struct ModuleRegistrar {
    ModuleRegistrar() { node_module_register(&gcodeModule); }
} registrar;

} // namespace
