// What the face (face.cpp) needs of the JavaScript host, as free functions.
// Two bindings implement it: napiBinding.cpp over Node-API (one binary for
// every Node and Electron) and nanBinding.cpp over NAN and V8 (the classic
// module record of one host's ABI). Everything here runs on the thread of the
// environment that made the call (the main thread or a worker's), inside a
// handle scope the binding opened.
//
// Errors follow one rule: a function that returns bool returns false when
// the host has an exception pending (a getter or a conversion threw), which
// the caller passes on by returning, or takes with jsCatch.
//
// A JsValue may be null: what a read gives while the host terminates (a
// worker's terminate()). Every predicate is false for it, jsGet and jsCall
// fail, and jsSettle does nothing with it.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct JsValueHandle;
using JsValue = JsValueHandle*;  // valid in the current handle scope
struct JsRefHandle;
using JsRef = JsRefHandle*;  // keeps a value alive until jsUnref
struct JsDeferredHandle;
using JsDeferred = JsDeferredHandle*;  // settles one promise, once
struct JsAsyncHandle;
using JsAsync = JsAsyncHandle*;  // an async context, for callbacks from the loop
struct JsArgs;                   // the arguments of a call from JavaScript

// A function JavaScript calls; `data` is what jsNewFunction was given.
using JsMethod = void (*)(JsArgs& args);

JsValue jsArg(JsArgs& args, size_t index);  // undefined past the last
uint64_t jsData(JsArgs& args);
void jsReturn(JsArgs& args, JsValue value);

bool jsIsUndefined(JsValue value);
bool jsIsNull(JsValue value);
bool jsIsString(JsValue value);
bool jsIsNumber(JsValue value);
bool jsIsBoolean(JsValue value);
bool jsIsObject(JsValue value);  // functions and arrays too
bool jsIsArray(JsValue value);
bool jsIsFunction(JsValue value);
bool jsIsUint8Array(JsValue value);  // a Buffer too
double jsNumberValue(JsValue value);  // of a number
bool jsStringIs(JsValue value, const char* text);  // a string equal to `text`
bool jsStrictEquals(JsValue a, JsValue b);

// The host's own conversions (String(v), Number(v), v >>> 0); they may throw.
bool jsToUtf8(JsValue value, std::string& out);
void jsBytes(JsValue uint8Array, std::string& out);  // its bytes
bool jsToNumber(JsValue value, double& out);
bool jsToUint32(JsValue value, uint32_t& out);
bool jsTruthy(JsValue value);

JsValue jsUndefined();
JsValue jsNull();
JsValue jsGlobal();
JsValue jsNewString(const char* text);
JsValue jsNewString(const std::string& text);
JsValue jsNewNumber(double number);
JsValue jsNewUint32(uint32_t number);
JsValue jsNewObject();
JsValue jsNewArray(size_t length);
JsValue jsNewBoolean(bool value);
JsValue jsNewFunction(const char* name, JsMethod method, uint64_t data);
JsValue jsNewBuffer(const unsigned char* data, size_t size);  // a copy; null when it cannot be made

bool jsGet(JsValue object, const char* name, JsValue& out);
bool jsGetOwn(JsValue object, const char* name, JsValue& out);  // undefined unless an own property
bool jsHas(JsValue object, const char* name, bool& out);
bool jsSet(JsValue object, const char* name, JsValue value);
bool jsSetElement(JsValue array, uint32_t index, JsValue value);
// fn.call(receiver, ...argv); `result` may be null.
bool jsCall(JsValue fn, JsValue receiver, size_t argc, const JsValue* argv, JsValue* result);

JsValue jsError(const char* message);
JsValue jsTypeError(const char* message);
// The Error Node's own file functions throw for libuv error `uvError` of the
// system call `syscall` on `path`: "ENOENT: no such file or directory, open
// '<path>'", with errno, code, syscall and path.
JsValue jsUvError(int uvError, const char* syscall, const std::string& path);
void jsThrow(JsValue error);
// Takes the pending exception: true with it in `exception`; false when there
// is none, or when the host is terminating (it is left to propagate then).
bool jsCatch(JsValue& exception);

JsValue jsNewPromise(JsDeferred& deferred);
void jsSettle(JsDeferred deferred, bool resolve, JsValue value);

JsRef jsRef(JsValue value);
JsValue jsDeref(JsRef ref);  // null for a null ref, or when it cannot be read now
void jsUnref(JsRef ref);  // null is fine

// Callbacks from the event loop (a call's progress, its end) run inside
// jsInCallback: a handle scope, and a callback scope of `async` so that the
// promise reactions and next-tick callbacks they queue run afterwards, as
// after any host callback. An exception still pending at the end is dropped.
JsAsync jsNewAsync(const char* name);
void jsFreeAsync(JsAsync async);
void jsInCallback(JsAsync async, void (*body)(void* data), void* data);

uv_loop_t* jsLoop();

// --- What the face gives the bindings.

struct JsExport {
    const char* name;
    JsMethod method;
};
extern const JsExport kFaceExports[];
extern const size_t kFaceExportCount;

// A binding's module initialiser calls faceInit once per environment, in
// a scope where jsCatch works; the binding calls faceEnd when the host's
// environment ends (its cleanup hook), before the library is unloaded.
void faceInit();
void faceEnd();
