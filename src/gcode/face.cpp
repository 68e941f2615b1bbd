// The Node face: the exported functions, their argument and option checks,
// the queue of asynchronous calls and the errors, written once against js.h.
// Each binding (Node-API, or the classic NAN one) compiles this file with its
// own implementation of js.h; all job data is in the job record.
#include "gcode/js.h"

#include <algorithm>
#include <chrono>
#include <algorithm>
#include <atomic>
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

#include "base/jobState.h"
#include "base/warnings.h"
#include "export/png.h"
#include "job/render.h"
#include "job/runJob.h"
#include "job/summary.h"
#include "motion/planner.h"
#include "raster/canvas.h"

namespace {

// `error` with a `code` property, as Node's own errors carry.
JsValue codedError(JsValue error, const char* code) {
    static_cast<void>(jsSet(error, "code", jsNewString(code)));
    return error;
}

void throwTypeError(const std::string& message, const char* code) {
    jsThrow(codedError(jsTypeError(message.c_str()), code));
}

// A path argument: a string as UTF-8, or a Buffer (any Uint8Array) as the
// bytes of the name, for names that are not UTF-8. False with the host's
// exception pending when converting a string throws.
bool toPath(JsValue value, std::string& out) {
    if (jsIsUint8Array(value)) {
        jsBytes(value, out);
        return true;
    }
    return jsToUtf8(value, out);
}

// A path holding a NUL would silently name a shorter file: refuse it the way
// Node's own file functions do.
bool checkPath(const std::string& path) {
    if (std::memchr(path.data(), '\0', path.size()) == nullptr) return true;
    throwTypeError("The argument 'path' must be a string without null bytes", "ERR_INVALID_ARG_VALUE");
    return false;
}

// save's target must be a string or a Buffer: converting anything else
// (undefined, a number) would name a file such as ./undefined.
bool checkSavePath(JsValue value) {
    if (jsIsString(value) || jsIsUint8Array(value)) return true;
    throwTypeError("The \"path\" argument must be of type string or an instance of Buffer", "ERR_INVALID_ARG_TYPE");
    return false;
}

// The own property `name` of `object`, undefined when it has none: an option
// never comes from a prototype (an `Object.prototype.dialect` set anywhere in
// the app would change every call). False with the getter's exception pending.
bool property(JsValue object, const char* name, JsValue& value) {
    return jsGetOwn(object, name, value);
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
        case ENOSPC: return UV_ENOSPC;  // save's reasons, for lastSaveError
        case EROFS: return UV_EROFS;
        case EEXIST: return UV_EEXIST;
        case ENAMETOOLONG: return UV_ENAMETOOLONG;
        default: return UV_EIO;
    }
#else
    return -err;
#endif
}

// The error readFile throws for a job file that cannot be opened.
JsValue openError(int err, const std::string& path) {
    return jsUvError(uvCode(err), "open", path);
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
JsValue failureError(const char* name, const Failure& failure) {
    char message[256];
    if (failure.outOfMemory) {
        std::snprintf(message, sizeof message, "%s: out of memory", name);
    } else {
        std::snprintf(message, sizeof message, "%s: internal error%s%s%s", name, failure.what[0] ? " (" : "",
                      failure.what, failure.what[0] ? ")" : "");
    }
    return codedError(jsError(message), failure.outOfMemory ? "ENOMEM" : "ERR_GCODE_INTERNAL");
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
// function's Error instead of ending the process (none may pass into the host).
template <typename Body>
void guarded(const char* name, Body&& body) {
    Failure failure;
    if (threw(body, failure)) jsThrow(failureError(name, failure));
}

// The error a call stopped by its AbortSignal rejects with, as Node's own
// (name AbortError, code ABORT_ERR, the signal's reason as its cause).
JsValue abortError(JsValue reason) {
    JsValue error = jsError("The operation was aborted");
    static_cast<void>(jsSet(error, "name", jsNewString("AbortError")));
    static_cast<void>(jsSet(error, "code", jsNewString("ABORT_ERR")));
    if (reason != nullptr && !jsIsUndefined(reason)) static_cast<void>(jsSet(error, "cause", reason));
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

// One of `names`, the enum's values in order, into `field`. False when
// `value` is none of them.
template <typename Enum, size_t count>
bool readName(JsValue value, const char* const (&names)[count], Enum& field) {
    for (size_t i = 0; i < count; ++i) {
        if (jsStringIs(value, names[i])) {
            field = static_cast<Enum>(i);
            return true;
        }
    }
    return false;
}

// False when `value` is not one the key takes.
bool readDialect(JsValue value, JobOptions& options) {
    static constexpr const char* kNames[] = {"classic", "standard"};
    return readName(value, kNames, options.dialect);
}

// The smallest Canvas is 2 x 2 pixels.
bool readMaxPixels(JsValue value, JobOptions& options) {
    if (!jsIsNumber(value)) return false;
    const double pixels = jsNumberValue(value);
    if (!(pixels >= 4)) return false;  // also NaN
    options.maxPixels = pixels;
    return true;
}

bool readTimeModel(JsValue value, JobOptions& options) {
    static constexpr const char* kNames[] = {"classic", "firmware"};
    return readName(value, kNames, options.timeModel);
}

bool readTool(JsValue value, JobOptions& options) {
    static constexpr const char* kNames[] = {"auto", "laser", "pen"};
    return readName(value, kNames, options.tool);
}

bool readYAxis(JsValue value, JobOptions& options) {
    static constexpr const char* kNames[] = {"down", "up"};
    options.yAxisGiven = readName(value, kNames, options.yAxis);
    return options.yAxisGiven;
}

bool readMaxPower(JsValue value, JobOptions& options) {
    if (jsStringIs(value, "auto")) {
        options.maxPower = 0;
        return true;
    }
    if (!jsIsNumber(value)) return false;
    const double power = jsNumberValue(value);
    if (!(power > 0 && std::isfinite(power))) return false;  // also NaN
    options.maxPower = power;
    return true;
}

// One number of the machine; left as it is when `value` is undefined.
bool readSetting(JsValue value, double& setting) {
    if (jsIsUndefined(value)) return true;
    if (!jsIsNumber(value)) return false;
    setting = jsNumberValue(value);
    return true;
}

// A plain object: not an array or a function.
bool isRecord(JsValue value) {
    return jsIsObject(value) && !jsIsArray(value) && !jsIsFunction(value);
}

// A setting of the X and Y axes: one number for both, or {x, y}. False for a
// value it does not take; `threw` tells a throwing getter apart.
bool readAxes(JsValue machine, const char* name, double (&axes)[3], bool& threw) {
    JsValue value;
    if (!property(machine, name, value)) return !(threw = true);
    if (jsIsUndefined(value)) return true;
    if (jsIsNumber(value)) {
        axes[0] = axes[1] = jsNumberValue(value);
        return true;
    }
    if (!jsIsObject(value) || jsIsArray(value)) return false;
    JsValue x, y;
    if (!property(value, "x", x)) return !(threw = true);
    if (!readSetting(x, axes[0])) return false;
    if (!property(value, "y", y)) return !(threw = true);
    return readSetting(y, axes[1]);
}

// The machine as firmwareMachineValid takes it, plannerBlocks an integer.
bool readMachine(JsValue value, JobOptions& options, bool& threw) {
    if (!isRecord(value)) return false;
    FirmwareMachine machine;
    JsValue junction, steps, blocks, zRate, zAccel, dwellUnit;
    if (!readAxes(value, "maxRate", machine.maxRate, threw) ||
        !readAxes(value, "acceleration", machine.acceleration, threw)) {
        return false;
    }
    if (!property(value, "zMaxRate", zRate) || !property(value, "zAcceleration", zAccel)) return !(threw = true);
    // Z takes the X and Y settings (the smaller of the two) unless it has its own.
    machine.maxRate[2] = std::min(machine.maxRate[0], machine.maxRate[1]);
    machine.acceleration[2] = std::min(machine.acceleration[0], machine.acceleration[1]);
    if (!readSetting(zRate, machine.maxRate[2]) || !readSetting(zAccel, machine.acceleration[2])) return false;
    if (!property(value, "junctionDeviation", junction)) return !(threw = true);
    if (!readSetting(junction, machine.junctionDeviation)) return false;
    if (!property(value, "stepsPerUnit", steps)) return !(threw = true);
    if (!readSetting(steps, machine.stepsPerUnit)) return false;
    // G4 P in seconds (GRBL) or milliseconds.
    if (!property(value, "dwellUnit", dwellUnit)) return !(threw = true);
    if (!jsIsUndefined(dwellUnit)) {
        if (!jsStringIs(dwellUnit, "s") && !jsStringIs(dwellUnit, "ms")) return false;
        machine.dwellMs = jsStringIs(dwellUnit, "ms");
    }
    if (!property(value, "plannerBlocks", blocks)) return !(threw = true);
    if (!jsIsUndefined(blocks)) {
        if (!jsIsNumber(blocks)) return false;
        const double count = jsNumberValue(blocks);
        // Checked before the conversion, which is undefined out of range.
        if (!(count >= kFirmwareBlocksMin && count <= kFirmwareBlocksMax) || std::trunc(count) != count) return false;
        machine.plannerBlocks = static_cast<int32_t>(count);
    }
    if (!firmwareMachineValid(machine)) return false;
    options.machine = machine;
    return true;
}

bool readDialectKey(JsValue value, JobOptions& options, bool&) { return readDialect(value, options); }
bool readMaxPixelsKey(JsValue value, JobOptions& options, bool&) { return readMaxPixels(value, options); }
bool readTimeModelKey(JsValue value, JobOptions& options, bool&) { return readTimeModel(value, options); }
bool readToolKey(JsValue value, JobOptions& options, bool&) { return readTool(value, options); }
bool readYAxisKey(JsValue value, JobOptions& options, bool&) { return readYAxis(value, options); }
bool readMaxPowerKey(JsValue value, JobOptions& options, bool&) { return readMaxPower(value, options); }

struct OptionKey {
    const char* name;
    // False: a value the key does not take, or `threw` set: a getter inside the value threw.
    bool (*read)(JsValue value, JobOptions& options, bool& threw);
    const char* expected;  // for the error message
};

constexpr OptionKey kOptionKeys[] = {
    {"dialect", readDialectKey, "'classic' or 'standard'"},
    {"maxPixels", readMaxPixelsKey, "a number of at least 4, or Infinity"},
    {"timeModel", readTimeModelKey, "'classic' or 'firmware'"},
    {"tool", readToolKey, "'auto', 'laser' or 'pen'"},
    {"yAxis", readYAxisKey, "'up' or 'down'"},
    {"maxPower", readMaxPowerKey, "a finite number above 0, or 'auto'"},
    {"machine", readMachine,
     "an object whose maxRate and acceleration are numbers or {x, y} of numbers, zMaxRate, zAcceleration, "
     "junctionDeviation and stepsPerUnit numbers, each from 1e-6 to 1e9, plannerBlocks an integer from 2 to 256 "
     "and dwellUnit 's' or 'ms'"},
};

void throwOptionsNotObject() {
    throwTypeError("The \"options\" argument must be an object", "ERR_INVALID_ARG_TYPE");
}

// Reads the job options of argument `value` (undefined or null: none).
// Returns false with an exception pending for options that are not an
// object (ERR_INVALID_ARG_TYPE), a key with a value it does not take
// (ERR_INVALID_ARG_VALUE) or a throwing getter; nothing was changed then.
bool readJobOptions(JsValue value, JobOptions& options) {
    if (jsIsUndefined(value) || jsIsNull(value)) return true;
    if (!jsIsObject(value)) {
        throwOptionsNotObject();
        return false;
    }
    for (const OptionKey& key : kOptionKeys) {
        JsValue given;
        if (!property(value, key.name, given)) return false;
        if (jsIsUndefined(given)) continue;
        bool threw = false;
        if (key.read(given, options, threw)) continue;
        if (!threw) {
            throwTypeError(std::string("The property 'options.") + key.name + "' must be " + key.expected,
                           "ERR_INVALID_ARG_VALUE");
        }
        return false;
    }
    return true;
}

// --- Asynchronous calls
//
// readFileAsync, saveAsync and render do their work on the libuv thread
// pool. The job record is process-wide, and the add-on may be loaded by the
// main thread and by workers at once, so the calls of every thread run one
// at a time, in call order: `waitingCalls` holds those not started yet, and
// `runningCall` the one that has the record (from when it is picked, on
// whichever thread picks it, until its owner has settled it). A synchronous
// function that touches the record takes it for its run (`syncHeld`) and
// throws EBUSY while a call has it. Each call is started, reported and
// settled on the thread that made it, its owner; a call picked on another
// thread is handed over through its loop handle. `queueMutex` guards these.

struct AsyncCall;
std::mutex queueMutex;
AsyncCall* runningCall = nullptr;
std::deque<AsyncCall*> waitingCalls;
bool syncHeld = false;

// Execute's end, for an environment's cleanup, which waits for its own call.
std::mutex executeMutex;
std::condition_variable executeEnded;
AsyncCall* executingCall = nullptr;

// Per environment (each runs on a thread of its own): the environment is
// ending, so no call of its starts or settles any more; and its calls made
// and not yet destroyed (their handle closes a loop turn after they settle).
thread_local bool environmentEnding = false;
thread_local size_t liveCalls = 0;

// What names the environment of the running thread.
const void* thisEnvironment() { return &environmentEnding; }

// onProgress is called at most once per 1 % of progress and per 50 ms.
constexpr double kProgressStep = 0.01;
constexpr uint64_t kProgressIntervalNs = 50'000'000;

enum class CallKind { readFile, save, render };

// One readFileAsync, saveAsync or render call. `work` runs execute on a pool
// thread and afterExecute on the owner's thread; the pool thread hands
// progress over through `progressSignal`, which also hands over the start of
// a call picked on another thread, and keeps the call alive until its handle
// is closed (destroyCall).
struct AsyncCall {
    CallKind kind = CallKind::readFile;
    std::string path;  // UTF-8
    const void* owner = nullptr;  // the environment that made it (thisEnvironment)
    bool startRequested = false;  // picked on another thread: to be started by its owner (queueMutex)
    double scale = 0;  // readFile's and render's arguments, converted when the call was made
    bool drawMode = false;
    JobOptions options;
    int openErrno = 0;      // readFile: errno of a failed open, else 0
    unsigned saveCode = 0;  // save: the code save returns
    SaveFailure saveFailure;  // save: which system call failed
    RenderResult render;    // render: what it made
    bool failed = false;    // execute caught a C++ exception, described by `failure`
    Failure failure;
    bool aborted = false;  // its signal aborted: the promise rejects with an AbortError

    // The host's side: the promise, the options object (onProgress's `this`),
    // onProgress, and an error onProgress threw; the watch of its signal.
    JsDeferred deferred = nullptr;
    JsRef optionsObject = nullptr;
    JsRef onProgress = nullptr;
    JsRef progressError = nullptr;
    uint64_t watch = 0;  // 0: no signal
    JsAsync async = nullptr;

    uv_work_t work{};
    uv_async_t progressSignal{};
    // Pool thread to loading thread: fractions sent and not yet reported.
    std::mutex progressMutex;
    std::vector<double> sentFractions;
    std::vector<double> takenFractions;  // loading thread: the batch being reported

    // Pool thread: the last fraction sent (the start and 1 % steps).
    double sentFraction = -1;
    // Loading thread: what onProgress was last called with, and when.
    double reportedFraction = -1;
    uint64_t reportedAtNs = 0;
    bool progressThrew = false;  // onProgress threw: no more calls, the promise rejects with it
};

void startNextCall();
void startCall(AsyncCall* call);
AsyncCall* pickNextLocked();

void onProgressSignal(uv_async_t* handle);

AsyncCall* newCall(CallKind kind, std::string path, const char* name) {
    AsyncCall* call = new AsyncCall;
    call->kind = kind;
    call->path = std::move(path);
    call->owner = thisEnvironment();
    call->async = jsNewAsync(name);
    // At most one fraction per 1 % and the start: reserved now, so the pool
    // thread does not allocate while it sends.
    call->sentFractions.reserve(128);
    call->takenFractions.reserve(128);
    uv_async_init(jsLoop(), &call->progressSignal, onProgressSignal);
    call->progressSignal.data = call;
    ++liveCalls;
    return call;
}

// Ends a call that settled, or never ran: its references go now, the call
// itself when its handle has closed, a loop turn later.
void destroyCall(AsyncCall* call) {
    for (JsRef* ref : {&call->optionsObject, &call->onProgress, &call->progressError}) {
        jsUnref(*ref);
        *ref = nullptr;
    }
    jsFreeAsync(call->async);
    call->async = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(&call->progressSignal), [](uv_handle_t* handle) {
        delete static_cast<AsyncCall*>(handle->data);
        --liveCalls;
    });
}

// Pool thread, from runJob once per block read. Passes on the start and steps
// of at least 1 %; the end is reported by the loading thread when the call settles.
void sendProgress(double fraction, void* context) {
    AsyncCall* call = static_cast<AsyncCall*>(context);
    if (fraction >= 1) return;
    if (call->sentFraction >= 0 && fraction - call->sentFraction < kProgressStep) return;
    call->sentFraction = fraction;
    {
        std::lock_guard<std::mutex> lock(call->progressMutex);
        if (call->sentFractions.size() < call->sentFractions.capacity()) call->sentFractions.push_back(fraction);
    }
    uv_async_send(&call->progressSignal);
}

void execute(uv_work_t* work) {
    AsyncCall* call = static_cast<AsyncCall*>(work->data);
    try {
        if (call->kind == CallKind::save) {
            call->saveCode = savePng(call->path.c_str(), job.canvas.get(), job.canvasWidth, job.canvasHeight,
                                     &call->saveFailure);
            releaseCanvas();
        } else if (call->kind == CallKind::render) {
            renderJob(call->path.c_str(), call->scale, call->drawMode, call->options, call->render,
                      call->onProgress != nullptr ? sendProgress : nullptr, call);
        } else {
            job.scale = call->scale;
            job.drawMode = call->drawMode;
            storeJobOptions(call->options);
            call->openErrno =
                runJobOrAbandon(call->path.c_str(), call->onProgress != nullptr ? sendProgress : nullptr, call);
        }
    } catch (...) {
        call->failed = true;
        call->failure = caughtFailure();
    }
    std::lock_guard<std::mutex> lock(executeMutex);
    executingCall = nullptr;
    executeEnded.notify_all();
}

// Loading thread: calls onProgress(fraction) with the options object as `this`.
void report(AsyncCall* call, double fraction) {
    JsValue options = jsDeref(call->optionsObject);
    if (!jsIsObject(options)) options = jsGlobal();
    JsValue argv[] = {jsNewNumber(fraction)};
    const bool called = jsCall(jsDeref(call->onProgress), options, 1, argv, nullptr);
    call->reportedFraction = fraction;
    call->reportedAtNs = uv_hrtime();
    JsValue error;
    if (!called && jsCatch(error)) {
        call->progressThrew = true;
        call->progressError = jsRef(error);
    }
}

// Loading thread, with the fractions sent since the last time, in order. The
// first one (the start, 0) is always reported; of a later batch only its last
// fraction, when it is at least a step and an interval past the last report.
void reportSent(void* data) {
    AsyncCall* call = static_cast<AsyncCall*>(data);
    const std::vector<double>& fractions = call->takenFractions;
    const size_t count = fractions.size();
    for (size_t i = 0; i < count && !call->progressThrew; ++i) {
        const double fraction = fractions[i];
        if (call->reportedFraction < 0) {
            report(call, fraction);
        } else if (i + 1 == count && fraction - call->reportedFraction >= kProgressStep &&
                   uv_hrtime() - call->reportedAtNs >= kProgressIntervalNs) {
            report(call, fraction);
        }
    }
}

void takeProgress(AsyncCall* call) {
    call->takenFractions.clear();
    std::lock_guard<std::mutex> lock(call->progressMutex);
    call->takenFractions.swap(call->sentFractions);
}

void onProgressSignal(uv_async_t* handle) {
    AsyncCall* call = static_cast<AsyncCall*>(handle->data);
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        start = std::exchange(call->startRequested, false);
    }
    if (start) {
        startCall(call);
        return;
    }
    takeProgress(call);
    if (environmentEnding || call->aborted || call->onProgress == nullptr || call->takenFractions.empty()) return;
    jsInCallback(call->async, reportSent, call);
}

// Settles a promise; it can only fail while the host is terminating, when there is nothing left to do.
// (nor when the value could not be read back).
void settle(JsDeferred deferred, bool resolve, JsValue value) {
    if (deferred != nullptr) jsSettle(deferred, resolve, value);
}

// --- Abort signals
//
// One listener per signal, however many calls wait on it (an EventTarget
// warns past 10): a watch keeps the signal, its listener and the number of
// calls waiting on it, and the last of those calls to settle takes the
// listener off. The listener is a plain function whose data is the watch's
// id, never a function template: a template lives as long as its context,
// so one per call leaked.

struct SignalWatch {
    uint64_t id;
    JsRef signal;
    JsRef listener;
    size_t waiters;  // calls that listen through it and have not settled
};
// The watches of this thread's environment (their references are its own),
// made when first needed and freed when it ends: a pointer, so that nothing
// of this library is left to run at the thread's exit. Ids are unique across
// threads, since the running call of any thread is matched by its watch's id.
thread_local std::vector<SignalWatch>* watchesOfThisThread = nullptr;
std::atomic<uint64_t> lastWatchId{0};

std::vector<SignalWatch>& signalWatches() {
    if (watchesOfThisThread == nullptr) watchesOfThisThread = new std::vector<SignalWatch>;
    return *watchesOfThisThread;
}

SignalWatch* findWatch(uint64_t id) {
    for (SignalWatch& watch : signalWatches()) {
        if (watch.id == id) return &watch;
    }
    return nullptr;
}

// The signal of a call's watch; null when it has none or it cannot be read now.
JsValue callSignal(AsyncCall* call) {
    SignalWatch* watch = call->watch != 0 ? findWatch(call->watch) : nullptr;
    return watch != nullptr ? jsDeref(watch->signal) : nullptr;
}

// A call that listened on its signal no longer waits on it: the last one takes the listener off.
void forgetSignal(AsyncCall* call) {
    SignalWatch* watch = call->watch != 0 ? findWatch(call->watch) : nullptr;
    call->watch = 0;
    if (watch == nullptr || --watch->waiters > 0) return;
    JsValue signal = jsDeref(watch->signal);
    JsValue listener = jsDeref(watch->listener);
    jsUnref(watch->signal);
    jsUnref(watch->listener);
    signalWatches().erase(signalWatches().begin() + (watch - signalWatches().data()));
    JsValue remove;
    JsValue ignored;
    if (!jsIsObject(signal) || listener == nullptr) return;
    if (!jsGet(signal, "removeEventListener", remove)) {
        static_cast<void>(jsCatch(ignored));  // a signal whose removeEventListener throws keeps the listener
        return;
    }
    if (!jsIsFunction(remove)) return;
    JsValue argv[] = {jsNewString("abort"), listener};
    if (!jsCall(remove, signal, 2, argv, nullptr)) static_cast<void>(jsCatch(ignored));
}

// The signal's reason, for the AbortError's cause (null when it cannot be read).
JsValue abortReason(AsyncCall* call) {
    JsValue signal = callSignal(call);
    JsValue reason;
    if (!jsIsObject(signal)) return nullptr;
    if (!jsGet(signal, "reason", reason)) {
        JsValue ignored;
        static_cast<void>(jsCatch(ignored));
        return nullptr;
    }
    return reason;
}

// The Error save's failure with a system cause carries (as Node's own file
// functions make it, and `saveCode`, the number save returns); null otherwise.
JsValue saveError(unsigned code, const SaveFailure& failure, const std::string& path) {
    if (failure.error == 0) return nullptr;
    JsValue error = jsUvError(uvCode(failure.error), failure.syscall, path);
    static_cast<void>(jsSet(error, "saveCode", jsNewUint32(code)));
    return error;
}

// What the last save or saveAsync left for lastSaveError: its code, the
// failed system call and the target (the running call or syncHeld guard it).
unsigned lastSaveCode = 0;
SaveFailure lastSaveFailure;
std::string lastSavePath;

void noteSave(unsigned code, const SaveFailure& failure, const std::string& path) {
    lastSaveCode = code;
    lastSaveFailure = failure;
    lastSavePath = failure.error != 0 ? path : std::string();
}

// Warnings as getWarnings gives them: [{ code, message, line, count }]; null
// when the host cannot make them.
JsValue warningsValue(const std::vector<WarningText>& texts) {
    JsValue list = jsNewArray(texts.size());
    for (uint32_t i = 0; i < texts.size(); ++i) {
        JsValue item = jsNewObject();
        if (!jsSet(item, "code", jsNewString(texts[i].code)) || !jsSet(item, "message", jsNewString(texts[i].message)) ||
            !jsSet(item, "line", jsNewNumber(static_cast<double>(texts[i].line))) ||
            !jsSet(item, "count", jsNewNumber(static_cast<double>(texts[i].count))) || !jsSetElement(list, i, item)) {
            return nullptr;
        }
    }
    return list;
}

// render's result: { summary, summaryText, png, width, height, warnings }.
JsValue renderValue(const RenderResult& result) {
    JsValue json, parse, summary;
    JsValue text = jsNewString(result.summary);
    if (!jsGet(jsGlobal(), "JSON", json) || !jsGet(json, "parse", parse) || !jsCall(parse, json, 1, &text, &summary)) {
        return nullptr;
    }
    JsValue value = jsNewObject();
    JsValue png = jsNewBuffer(result.png.data(), result.png.size());
    if (png == nullptr || !jsSet(value, "summary", summary) || !jsSet(value, "summaryText", text) ||
        !jsSet(value, "png", png) ||
        !jsSet(value, "width", jsNewNumber(result.width)) || !jsSet(value, "height", jsNewNumber(result.height)) ||
        !jsSet(value, "warnings", warningsValue(result.warnings))) {
        return nullptr;
    }
    return value;
}

// The Error render rejects with when the PNG cannot be encoded.
JsValue encodeError(unsigned code) {
    char message[256];
    std::snprintf(message, sizeof message, "render: the PNG cannot be encoded (%s, code %u)", pngErrorText(code), code);
    JsValue error = codedError(jsError(message), code == kPngOutOfMemory ? "ENOMEM" : "ERR_GCODE_PNG");
    static_cast<void>(jsSet(error, "saveCode", jsNewUint32(code)));
    return error;
}

// The owner's thread: gives up the record and starts the next call, on
// whichever thread made it.
void releaseRecord() {
    AsyncCall* next = nullptr;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        runningCall = nullptr;
        next = pickNextLocked();
    }
    if (next != nullptr) startCall(next);
}

const char* callName(CallKind kind) {
    switch (kind) {
        case CallKind::readFile: return "readFileAsync";
        case CallKind::save: return "saveAsync";
        case CallKind::render: return "render";
    }
    return "";
}

// Owner's thread, after execute and the progress still queued: the end of
// progress, the next call started, then the promise settled.
void settleCall(void* data) {
    AsyncCall* call = static_cast<AsyncCall*>(data);
    if (!call->aborted && call->onProgress != nullptr && !call->takenFractions.empty()) reportSent(call);
    const bool readFile = call->kind == CallKind::readFile;
    const bool render = call->kind == CallKind::render;
    const bool ran = call->openErrno == 0 && call->render.error == 0;
    // A job that ran to its end before it saw the abort is stopped all the same.
    if (call->aborted && readFile && ran && !call->failed) abandonJob();
    if ((readFile || render) && ran && call->onProgress != nullptr && !call->progressThrew && !call->aborted &&
        !call->failed) {
        report(call, 1);
    }

    bool resolve = true;
    JsValue value = nullptr;
    if (call->aborted) {
        resolve = false;
        value = abortError(abortReason(call));
    } else if (call->failed) {
        resolve = false;
        value = failureError(callName(call->kind), call->failure);
    } else if (call->progressThrew) {
        resolve = false;
        value = jsDeref(call->progressError);
    } else if (call->kind == CallKind::save) {
        noteSave(call->saveCode, call->saveFailure, call->path);
        value = saveError(call->saveCode, call->saveFailure, call->path);
        resolve = value == nullptr;
        if (resolve) value = jsNewUint32(call->saveCode);
    } else if (call->openErrno != 0 || call->render.error != 0) {
        resolve = false;
        value = openError(readFile ? call->openErrno : call->render.error, call->path);
    } else if (render && call->render.pngCode != 0) {
        resolve = false;
        value = encodeError(call->render.pngCode);
    } else {
        try {
            value = render ? renderValue(call->render) : jsNewString(formatSummary());
            if (value == nullptr) {
                resolve = false;
                if (!jsCatch(value)) value = failureError(callName(call->kind), Failure{});
            }
        } catch (...) {
            resolve = false;
            value = failureError(callName(call->kind), caughtFailure());
        }
    }
    JsDeferred deferred = call->deferred;
    call->deferred = nullptr;
    forgetSignal(call);

    releaseRecord();
    settle(deferred, resolve, value);
}

void afterExecute(uv_work_t* work, int) {
    AsyncCall* call = static_cast<AsyncCall*>(work->data);
    takeProgress(call);
    if (environmentEnding) {
        releaseRecord();
    } else {
        jsInCallback(call->async, settleCall, call);
    }
    destroyCall(call);
}

// With queueMutex held: the next call takes the record when nothing has it.
// A call of another thread is marked to be started there, and its owner
// woken (under the lock, so the call cannot be gone meanwhile); a call of
// this thread is returned, for the caller to start.
AsyncCall* pickNextLocked() {
    if (runningCall != nullptr || syncHeld || waitingCalls.empty()) return nullptr;
    runningCall = waitingCalls.front();
    waitingCalls.pop_front();
    if (runningCall->owner == thisEnvironment()) return runningCall;
    runningCall->startRequested = true;
    uv_async_send(&runningCall->progressSignal);
    return nullptr;
}

void startNextCall() {
    AsyncCall* next = nullptr;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        next = pickNextLocked();
    }
    if (next != nullptr) startCall(next);
}

// The owner's thread: runs the call that has the record on the pool; one
// whose environment is ending gives the record up unstarted.
void startCall(AsyncCall* call) {
    if (environmentEnding) {
        releaseRecord();
        destroyCall(call);
        return;
    }
    jobCancel = call->aborted;
    {
        std::lock_guard<std::mutex> lock(executeMutex);
        executingCall = call;
    }
    call->work.data = call;
    uv_queue_work(jsLoop(), &call->work, execute, afterExecute);
}

// The abort listener of a signal (its watch's id in the function's data):
// the running call on it is asked to stop at its next cancel check and
// rejects when it has; the calls still waiting on it are dropped and reject
// at once.
void onAbort(JsArgs& args) {
    if (environmentEnding) return;
    const uint64_t id = jsData(args);
    std::vector<AsyncCall*> dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (runningCall != nullptr && runningCall->watch == id) {
            runningCall->aborted = true;
            jobCancel = true;
        }
        // Taken out of the queue first: settling and forgetting call into
        // JavaScript, which may queue more calls. Watch ids are unique
        // across threads, so these are all of this thread.
        for (auto it = waitingCalls.begin(); it != waitingCalls.end();) {
            if ((*it)->watch == id) {
                dropped.push_back(*it);
                it = waitingCalls.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (AsyncCall* call : dropped) {
        JsDeferred deferred = call->deferred;
        call->deferred = nullptr;
        JsValue error = abortError(abortReason(call));
        forgetSignal(call);
        destroyCall(call);  // never started: its handle closes on the next loop turn
        settle(deferred, false, error);
    }
}

// Reads options.onProgress and options.signal: each stays null without
// options or without its key. Returns false with an exception pending for
// options that are not an object, an onProgress that is not a function, a
// signal that is not an AbortSignal, or a throwing getter.
bool readOptions(JsValue value, JsValue& options, JsValue& onProgress, JsValue& signal) {
    if (jsIsUndefined(value) || jsIsNull(value)) return true;
    if (!jsIsObject(value)) {
        throwOptionsNotObject();
        return false;
    }
    options = value;
    JsValue handler;
    if (!property(options, "onProgress", handler)) return false;
    if (!jsIsUndefined(handler)) {
        if (!jsIsFunction(handler)) {
            throwTypeError("The \"options.onProgress\" property must be a function", "ERR_INVALID_ARG_TYPE");
            return false;
        }
        onProgress = handler;
    }
    JsValue given;
    if (!property(options, "signal", given)) return false;
    if (jsIsUndefined(given)) return true;
    // What Node's own functions accept as a signal: an object with "aborted"
    // and an addEventListener.
    bool hasAborted = false;
    JsValue add = nullptr;
    if (jsIsObject(given)) {
        if (!jsHas(given, "aborted", hasAborted)) return false;
        if (hasAborted && !jsGet(given, "addEventListener", add)) return false;
    }
    if (!hasAborted || !jsIsFunction(add)) {
        throwTypeError("The \"options.signal\" property must be an AbortSignal", "ERR_INVALID_ARG_TYPE");
        return false;
    }
    signal = given;
    return true;
}

// True in `aborted` when the signal has aborted already. False with an
// exception pending when reading "aborted" throws.
bool signalAborted(JsValue signal, bool& aborted) {
    JsValue value;
    if (!jsGet(signal, "aborted", value)) return false;
    aborted = jsTruthy(value);
    return true;
}

// Listens for the signal's "abort" on behalf of `call`: adds the signal's one
// listener when no call waits on it yet. False with an exception pending when
// addEventListener throws.
bool listenForAbort(AsyncCall* call, JsValue signal) {
    for (SignalWatch& watch : signalWatches()) {
        JsValue watched = jsDeref(watch.signal);
        if (watched != nullptr && jsStrictEquals(watched, signal)) {
            ++watch.waiters;
            call->watch = watch.id;
            return true;
        }
    }
    const uint64_t id = ++lastWatchId;
    JsValue listener = jsNewFunction("onAbort", onAbort, id);
    JsValue add;
    if (listener == nullptr || !jsGet(signal, "addEventListener", add)) return false;
    if (!jsIsFunction(add)) {
        throwTypeError("The \"options.signal\" property must be an AbortSignal", "ERR_INVALID_ARG_TYPE");
        return false;
    }
    JsValue once = jsNewObject();
    if (!jsSet(once, "once", jsNewBoolean(true))) return false;
    JsValue argv[] = {jsNewString("abort"), listener, once};
    if (!jsCall(add, signal, 3, argv, nullptr)) return false;
    signalWatches().push_back(SignalWatch{id, jsRef(signal), jsRef(listener), 1});
    call->watch = id;
    return true;
}

// Queues `call` behind the calls before it, with its promise.
void queueCall(AsyncCall* call, JsDeferred deferred) {
    call->deferred = deferred;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        waitingCalls.push_back(call);
    }
    startNextCall();
}

// Rejects with the pending exception, unless the host is terminating.
void rejectCaught(JsDeferred deferred) {
    JsValue exception;
    if (jsCatch(exception)) settle(deferred, false, exception);
}

// --- The exported functions

void buildVersion(JsArgs& args) {
    jsReturn(args, jsNewNumber(kBuildVersion));
}

// A synchronous function's hold on the record for its run. `refused` when
// an asynchronous call (of any thread) or another thread's synchronous
// function has it: EBUSY is thrown then. Calls that queued meanwhile start
// when the hold ends.
struct SyncHold {
    bool refused = false;
    explicit SyncHold(const char* name) {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            refused = runningCall != nullptr || syncHeld;
            if (!refused) syncHeld = true;
        }
        if (!refused) return;
        std::string message = std::string(name) +
                              ": an asynchronous call (readFileAsync, saveAsync or render) or another thread is "
                              "using the job record; wait for its promise, or use the asynchronous functions, "
                              "which queue";
        jsThrow(codedError(jsError(message.c_str()), "EBUSY"));
    }
    ~SyncHold() {
        if (refused) return;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            syncHeld = false;
        }
        startNextCall();
    }
    SyncHold(const SyncHold&) = delete;
    SyncHold& operator=(const SyncHold&) = delete;
};

// readFile(path, scale, drawMode, options?) -> summary text; throws when the
// job file cannot be opened (after "open file error" on standard output), and
// before anything changes when an argument or an option is refused.
// A job that throws (out of memory) leaves what a stopped job leaves (abandonJob).
void readFile(JsArgs& args) {
    guarded("readFile", [&] {
        SyncHold hold("readFile");
        if (hold.refused) return;
        std::string path;
        if (!toPath(jsArg(args, 0), path)) return;
        double scale;
        if (!jsToNumber(jsArg(args, 1), scale)) return;
        uint32_t drawMode;
        if (!jsToUint32(jsArg(args, 2), drawMode)) return;
        if (!checkPath(path)) return;
        JobOptions options;
        if (!readJobOptions(jsArg(args, 3), options)) return;
        job.scale = scale;
        job.drawMode = drawMode != 0;
        storeJobOptions(options);
        jobCancel = false;
        const int error = runJobOrAbandon(path.c_str());
        if (error != 0) {
            jsThrow(openError(error, path));
            return;
        }
        jsReturn(args, jsNewString(formatSummary()));
    });
}

// save(path) -> 0 when the PNG was written, else a non-zero code. Consumes the Canvas.
void save(JsArgs& args) {
    guarded("save", [&] {
        SyncHold hold("save");
        if (hold.refused) return;
        std::string path;
        if (!checkSavePath(jsArg(args, 0)) || !toPath(jsArg(args, 0), path)) return;
        if (!checkPath(path)) return;
        SaveFailure failure;
        unsigned code = savePng(path.c_str(), job.canvas.get(), job.canvasWidth, job.canvasHeight, &failure);
        releaseCanvas();
        noteSave(code, failure, path);
        jsReturn(args, jsNewUint32(code));
    });
}

void getTotalTime(JsArgs& args) {
    SyncHold hold("getTotalTime");
    if (hold.refused) return;
    jsReturn(args, jsNewNumber(job.totalTime));
}

// getWarnings() -> the last job's warnings: [{ code, message, line, count }].
void getWarnings(JsArgs& args) {
    guarded("getWarnings", [&] {
        SyncHold hold("getWarnings");
        if (hold.refused) return;
        JsValue list = warningsValue(warningTexts());
        if (list != nullptr) jsReturn(args, list);
    });
}

// lastSaveError() -> the Error of the last save or saveAsync when a system
// call failed it (code, syscall, errno, path, saveCode), else null.
void lastSaveError(JsArgs& args) {
    guarded("lastSaveError", [&] {
        SyncHold hold("lastSaveError");
        if (hold.refused) return;
        JsValue error = saveError(lastSaveCode, lastSaveFailure, lastSavePath);
        if (error == nullptr) error = jsNull();
        jsReturn(args, error);
    });
}

void getBounds(JsArgs& args) {
    guarded("getBounds", [&] {
        SyncHold hold("getBounds");
        if (hold.refused) return;
        jsReturn(args, jsNewString(formatSummary()));
    });
}

// Runs the body of an asynchronous function after its promise is made: a C++
// exception rejects the promise with the function's Error.
template <typename Body>
void guardedAsync(const char* name, JsDeferred& deferred, Body&& body) {
    Failure failure;
    if (threw(body, failure) && deferred != nullptr) {
        JsDeferred settling = deferred;
        deferred = nullptr;
        settle(settling, false, failureError(name, failure));
    }
}

// Makes the promise an asynchronous function returns; false when it cannot.
bool returnPromise(JsArgs& args, JsDeferred& deferred) {
    JsValue promise = jsNewPromise(deferred);
    if (promise == nullptr) return false;
    jsReturn(args, promise);
    return true;
}

// A job call's converted arguments: readFileAsync's or render's.
struct JobCall {
    CallKind kind;
    const char* asyncName;
    double scale;
    bool drawMode;
    JobOptions options;
    JsValue optionsObject, onProgress, signal;  // null when not given
};

// Queues a job call behind the calls before it, with its promise; or
// settles the promise at once: with an AbortError when its signal has
// aborted already (nothing runs or changes), with the exception when
// reading the signal or listening on it throws.
void queueJobCall(const JobCall& request, std::string path, JsDeferred& deferred) {
    bool aborted = false;
    if (request.signal != nullptr && !signalAborted(request.signal, aborted)) {
        rejectCaught(std::exchange(deferred, nullptr));
        return;
    }
    if (aborted) {
        JsValue reason;
        if (!jsGet(request.signal, "reason", reason)) {
            rejectCaught(std::exchange(deferred, nullptr));
            return;
        }
        settle(std::exchange(deferred, nullptr), false, abortError(reason));
        return;
    }
    AsyncCall* call = newCall(request.kind, std::move(path), request.asyncName);
    call->scale = request.scale;
    call->drawMode = request.drawMode;
    call->options = request.options;
    if (request.optionsObject != nullptr) call->optionsObject = jsRef(request.optionsObject);
    if (request.onProgress != nullptr) call->onProgress = jsRef(request.onProgress);
    if (request.signal != nullptr && !listenForAbort(call, request.signal)) {
        destroyCall(call);
        rejectCaught(std::exchange(deferred, nullptr));
        return;
    }
    queueCall(call, std::exchange(deferred, nullptr));
}

// readFileAsync(path, scale, drawMode, options?) -> a promise of readFile's
// summary text; options holds readFile's keys, onProgress and signal. The
// arguments are converted now, as readFile converts them; a conversion that
// fails rejects the promise at once with readFile's error. An options.signal
// that has aborted already rejects at once with an AbortError, without
// running the job or changing the record.
void readFileAsync(JsArgs& args) {
    JsDeferred deferred = nullptr;
    if (!returnPromise(args, deferred)) return;
    guardedAsync("readFileAsync", deferred, [&] {
        std::string path;
        double scale;
        uint32_t drawMode;
        JsValue options = nullptr;
        JsValue onProgress = nullptr;
        JsValue signal = nullptr;
        JobOptions jobOptions;
        if (!toPath(jsArg(args, 0), path) || !jsToNumber(jsArg(args, 1), scale) ||
            !jsToUint32(jsArg(args, 2), drawMode) || !checkPath(path) ||
            !readOptions(jsArg(args, 3), options, onProgress, signal) ||
            !readJobOptions(jsArg(args, 3), jobOptions)) {
            rejectCaught(std::exchange(deferred, nullptr));
            return;
        }
        JobCall request{CallKind::readFile, "gcode:readFileAsync", scale, drawMode != 0, jobOptions,
                        options, onProgress, signal};
        queueJobCall(request, std::move(path), deferred);
    });
}

// saveAsync(path) -> a promise of save's code.
void saveAsync(JsArgs& args) {
    JsDeferred deferred = nullptr;
    if (!returnPromise(args, deferred)) return;
    guardedAsync("saveAsync", deferred, [&] {
        std::string path;
        if (!checkSavePath(jsArg(args, 0)) || !toPath(jsArg(args, 0), path) || !checkPath(path)) {
            rejectCaught(std::exchange(deferred, nullptr));
            return;
        }
        queueCall(newCall(CallKind::save, std::move(path), "gcode:saveAsync"), std::exchange(deferred, nullptr));
    });
}

// render's own keys: scale, draw and fit; false with an exception pending
// for a value a key does not take or a throwing getter.
bool readRenderOptions(JsValue value, double& scale, bool& drawMode, JobOptions& options) {
    if (jsIsUndefined(value) || jsIsNull(value)) return true;
    auto refuse = [](const char* key, const char* expected) {
        throwTypeError(std::string("The property 'options.") + key + "' must be " + expected, "ERR_INVALID_ARG_VALUE");
        return false;
    };
    JsValue given;
    if (!property(value, "scale", given)) return false;
    if (!jsIsUndefined(given)) {
        if (!jsIsNumber(given) || !(jsNumberValue(given) > 0) || !std::isfinite(jsNumberValue(given))) {
            return refuse("scale", "a positive finite number");
        }
        scale = jsNumberValue(given);
    }
    if (!property(value, "draw", given)) return false;
    if (!jsIsUndefined(given)) {
        if (!jsIsBoolean(given)) return refuse("draw", "a boolean");
        drawMode = jsTruthy(given);
    }
    if (!property(value, "fit", given)) return false;
    if (jsIsUndefined(given)) return true;
    constexpr const char* kFitExpected = "an object whose width and height are integers of at least 2";
    if (!isRecord(given)) return refuse("fit", kFitExpected);
    double sides[2];
    const char* const names[] = {"width", "height"};
    for (int i = 0; i < 2; ++i) {
        JsValue side;
        if (!property(given, names[i], side)) return false;
        // Checked before the conversion, which is undefined out of range.
        if (!jsIsNumber(side) || !(jsNumberValue(side) >= 2 && jsNumberValue(side) <= 9.0e15) ||
            std::trunc(jsNumberValue(side)) != jsNumberValue(side)) {
            return refuse("fit", kFitExpected);
        }
        sides[i] = jsNumberValue(side);
    }
    options.fitWidth = static_cast<int64_t>(sides[0]);
    options.fitHeight = static_cast<int64_t>(sides[1]);
    return true;
}

// render(path, options?) -> a promise of { summary, png, width, height,
// warnings }: the job run as in a fresh process, its PNG in memory, the job
// record of the other functions left as it was. Options: readFile's keys,
// scale (10), draw (false), fit, onProgress and signal, as readFileAsync
// takes them; refused arguments reject at once.
void render(JsArgs& args) {
    JsDeferred deferred = nullptr;
    if (!returnPromise(args, deferred)) return;
    guardedAsync("render", deferred, [&] {
        std::string path;
        double scale = 10;
        bool drawMode = false;
        JsValue options = nullptr;
        JsValue onProgress = nullptr;
        JsValue signal = nullptr;
        JobOptions jobOptions;
        if (!toPath(jsArg(args, 0), path) || !checkPath(path) ||
            !readOptions(jsArg(args, 1), options, onProgress, signal) ||
            !readJobOptions(jsArg(args, 1), jobOptions) ||
            !readRenderOptions(jsArg(args, 1), scale, drawMode, jobOptions)) {
            rejectCaught(std::exchange(deferred, nullptr));
            return;
        }
        JobCall request{CallKind::render, "gcode:render", scale, drawMode, jobOptions, options, onProgress, signal};
        queueJobCall(request, std::move(path), deferred);
    });
}

// process.on('exit') listener: Node joins its thread pool before the
// environment's cleanup hook runs, so a process.exit() during a job would wait
// for the whole job. This stops this thread's running job at its next cancel
// check and starts no call of this thread any more: the exit then waits for
// that check only. Other threads' calls go on.
void onProcessExit(JsArgs&) {
    environmentEnding = true;
    std::lock_guard<std::mutex> lock(queueMutex);
    if (runningCall != nullptr && runningCall->owner == thisEnvironment()) jobCancel = true;
}

} // namespace

// Adds onProcessExit to the loading thread's `process` (a worker's own, in a
// worker). Without a usable process object the cleanup hook still stops the
// job, later.
void faceInit() {
    JsValue process, on, ignored;
    if (!jsGet(jsGlobal(), "process", process) || !jsIsObject(process) || !jsGet(process, "on", on) ||
        !jsIsFunction(on)) {
        static_cast<void>(jsCatch(ignored));
        return;
    }
    JsValue argv[] = {jsNewString("exit"), jsNewFunction("onProcessExit", onProcessExit, 0)};
    if (argv[1] == nullptr || !jsCall(on, process, 2, argv, nullptr)) static_cast<void>(jsCatch(ignored));
}

const JsExport kFaceExports[] = {
    {"buildVersion", buildVersion}, {"readFile", readFile},   {"save", save},           {"getTotalTime", getTotalTime},
    {"getBounds", getBounds},       {"readFileAsync", readFileAsync}, {"saveAsync", saveAsync},
    {"getWarnings", getWarnings},   {"render", render},             {"lastSaveError", lastSaveError},
};
const size_t kFaceExportCount = sizeof kFaceExports / sizeof kFaceExports[0];

// An environment that loaded the add-on ends (its worker thread is
// terminated or calls process.exit(), or the process exits): the host will
// unload the library once no environment has it, so no pool thread may still
// run a call of this one and none of its calls may be left in the loop. Its
// waiting calls go; its running one is stopped at its next block or batch and
// waited for; then its loop turns until every call of its is gone. The calls
// of other environments go on.
void faceEnd() {
    environmentEnding = true;
    std::vector<AsyncCall*> dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        for (auto it = waitingCalls.begin(); it != waitingCalls.end();) {
            if ((*it)->owner == thisEnvironment()) {
                dropped.push_back(*it);
                it = waitingCalls.erase(it);
            } else {
                ++it;
            }
        }
        if (runningCall != nullptr && runningCall->owner == thisEnvironment()) jobCancel = true;
    }
    for (AsyncCall* call : dropped) destroyCall(call);
    {
        std::unique_lock<std::mutex> lock(executeMutex);
        executeEnded.wait(lock, [] { return executingCall == nullptr || executingCall->owner != thisEnvironment(); });
    }
    while (liveCalls > 0) {
        uv_run(jsLoop(), UV_RUN_NOWAIT);
        if (liveCalls > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (SignalWatch& watch : signalWatches()) {
        jsUnref(watch.signal);
        jsUnref(watch.listener);
    }
    delete std::exchange(watchesOfThisThread, nullptr);
    environmentEnding = false;  // a later environment of this thread may load the add-on again
}
