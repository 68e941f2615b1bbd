// The classic binding of the face, over NAN and V8: the module record of one
// host's ABI (the headers', or --abi), for hosts that load gcode.node
// directly. The only file that includes nan.h. The record is not
// context-aware: one instance per process, in the thread that loads it first.
#include <nan.h>

#include <cstring>
#include <string>

#include "gcode/js.h"

#ifndef GCODE_ABI_VERSION
// Goes into the first field of gcodeModule. The host compares that field with its own module
// version when it loads the library and refuses a record whose number differs.
#define GCODE_ABI_VERSION NODE_MODULE_VERSION
#endif

struct JsArgs {
    // A reference to the info object in trampoline's frame, so a JsArgs must not be kept after the
    // method returns.
    const Nan::FunctionCallbackInfo<v8::Value>& info;
};

namespace {

uv_loop_t* loop = nullptr;

// The catcher of the innermost call from the host (a method or a loop
// callback): what jsCatch takes from.
Nan::TryCatch* catcher = nullptr;

// A Local and a JsValue are the same pointer, as Node-API's own V8 side keeps them.
v8::Local<v8::Value> local(JsValue value) {
    v8::Local<v8::Value> result;
    // The memcpy below and the one in js are right only while a Local is exactly one pointer. With
    // any other layout the build stops here. An empty Local and a null JsValue turn into each
    // other, which is how a failed V8 call becomes null.
    static_assert(sizeof result == sizeof value, "a Local is one pointer");
    std::memcpy(static_cast<void*>(&result), &value, sizeof value);
    return result;
}

JsValue js(v8::Local<v8::Value> value) {
    JsValue result;
    std::memcpy(&result, static_cast<void*>(&value), sizeof result);
    return result;
}

// Takes the result of a V8 or NAN call that can fail: an empty MaybeLocal becomes a null JsValue,
// so the jsNew functions can pass such results straight on.
template <typename T>
JsValue js(v8::MaybeLocal<T> value) {
    v8::Local<T> result;
    return value.ToLocal(&result) ? js(result.template As<v8::Value>()) : nullptr;
}

v8::Local<v8::Object> object(JsValue value) { return local(value).As<v8::Object>(); }

v8::Local<v8::String> key(const char* name) { return Nan::New(name).ToLocalChecked(); }

// Calls a face function: the method and its number are in the function's data.
void trampoline(const v8::FunctionCallbackInfo<v8::Value>& v8Info) {
    Nan::HandleScope scope;
    Nan::FunctionCallbackInfo<v8::Value> info(v8Info, v8Info.Data());
    v8::Local<v8::Value> method0;
    // The data is the two-element array newFunction built: element 0 is the method's address in an
    // External, element 1 the number that jsData reads.
    if (!Nan::Get(info.Data().As<v8::Array>(), 0).ToLocal(&method0) || !method0->IsExternal()) return;
    JsMethod method = reinterpret_cast<JsMethod>(method0.As<v8::External>()->Value());
    Nan::TryCatch tryCatch;
    // Calls nest: a method may use jsCall to run JavaScript that calls another face function. The
    // outer catcher is kept and put back after the method, so jsCatch takes from the call that is
    // running and the pointer does not outlive tryCatch.
    Nan::TryCatch* outer = catcher;
    catcher = &tryCatch;
    JsArgs args{info};
    method(args);
    catcher = outer;
    // A termination (a worker's terminate()) is passed on by the catcher
    // itself when it goes; only a JavaScript exception is thrown again.
    if (tryCatch.HasCaught() && tryCatch.CanContinue()) tryCatch.ReThrow();
}

// A plain function, never a FunctionTemplate: a template lives as long as
// its context, so one per abort listener would leak. Empty when it cannot be made.
v8::Local<v8::Function> newFunction(const char* name, JsMethod method, uint64_t number) {
    v8::Local<v8::Array> data = Nan::New<v8::Array>(2);
    v8::Local<v8::Function> fn;
    // Each step can fail with an empty Maybe, which FromMaybe(false) counts as a failure, so the
    // function is made only once both elements are stored.
    if (!Nan::Set(data, 0, Nan::New<v8::External>(reinterpret_cast<void*>(method))).FromMaybe(false) ||
        !Nan::Set(data, 1, Nan::New(static_cast<double>(number))).FromMaybe(false) ||
        !v8::Function::New(Nan::GetCurrentContext(), trampoline, data).ToLocal(&fn)) {
        return v8::Local<v8::Function>();
    }
    fn->SetName(key(name));
    return fn;
}

} // namespace

// V8's own indexing gives undefined past the last argument, so no bounds check is needed here.
JsValue jsArg(JsArgs& args, size_t index) { return js(args.info[static_cast<int>(index)]); }

uint64_t jsData(JsArgs& args) {
    v8::Local<v8::Value> number;
    // The exports of initModule carry 0 here, while a function from jsNewFunction carries the
    // number its maker chose.
    if (!Nan::Get(args.info.Data().As<v8::Array>(), 1).ToLocal(&number) || !number->IsNumber()) return 0;
    return static_cast<uint64_t>(number.As<v8::Number>()->Value());
}

void jsReturn(JsArgs& args, JsValue value) { args.info.GetReturnValue().Set(local(value)); }

bool jsIsUndefined(JsValue value) { return value != nullptr && local(value)->IsUndefined(); }
bool jsIsNull(JsValue value) { return value != nullptr && local(value)->IsNull(); }
bool jsIsString(JsValue value) { return value != nullptr && local(value)->IsString(); }
bool jsIsNumber(JsValue value) { return value != nullptr && local(value)->IsNumber(); }
bool jsIsBoolean(JsValue value) { return value != nullptr && local(value)->IsBoolean(); }
bool jsIsObject(JsValue value) { return value != nullptr && local(value)->IsObject(); }
bool jsIsArray(JsValue value) { return value != nullptr && local(value)->IsArray(); }
bool jsIsFunction(JsValue value) { return value != nullptr && local(value)->IsFunction(); }
bool jsIsUint8Array(JsValue value) { return value != nullptr && local(value)->IsUint8Array(); }
bool jsStrictEquals(JsValue a, JsValue b) { return a != nullptr && b != nullptr && local(a)->StrictEquals(local(b)); }
// The cast is unchecked, so the value must have passed jsIsNumber first.
double jsNumberValue(JsValue value) { return local(value).As<v8::Number>()->Value(); }

bool jsStringIs(JsValue value, const char* text) {
    if (!jsIsString(value)) return false;
    Nan::Utf8String utf8(local(value));
    // The lengths are compared first because strcmp stops at a NUL. The JavaScript string "a\0b"
    // has length 3 and so differs from "a", though strcmp alone would call them equal.
    return std::strlen(text) == static_cast<size_t>(utf8.length()) && std::strcmp(*utf8, text) == 0;
}

bool jsToUtf8(JsValue value, std::string& out) {
    if (value == nullptr) return false;
    v8::Local<v8::String> text;
    if (!Nan::To<v8::String>(local(value)).ToLocal(&text)) return false;
    Nan::Utf8String utf8(text);
    // The length is passed explicitly, so NUL characters inside the string are kept.
    out.assign(*utf8, static_cast<size_t>(utf8.length()));
    return true;
}

void jsBytes(JsValue uint8Array, std::string& out) {
    v8::Local<v8::Uint8Array> bytes = local(uint8Array).As<v8::Uint8Array>();
    // CopyContents writes no more than the size it is given, so the string must have its full
    // length before the copy. The copy begins at the view's own offset in its buffer. The value
    // must have passed jsIsUint8Array.
    out.resize(bytes->ByteLength());
    if (!out.empty()) bytes->CopyContents(out.data(), out.size());
}

bool jsToNumber(JsValue value, double& out) { return value != nullptr && Nan::To<double>(local(value)).To(&out); }
// Wraps modulo 2^32 as v >>> 0 does: -1 gives 4294967295 and 4294967297 gives 1.
bool jsToUint32(JsValue value, uint32_t& out) { return value != nullptr && Nan::To<uint32_t>(local(value)).To(&out); }
bool jsTruthy(JsValue value) { return value != nullptr && local(value)->BooleanValue(v8::Isolate::GetCurrent()); }

JsValue jsUndefined() { return js(Nan::Undefined().As<v8::Value>()); }
JsValue jsNull() { return js(Nan::Null().As<v8::Value>()); }
JsValue jsGlobal() { return js(Nan::GetCurrentContext()->Global().As<v8::Value>()); }
JsValue jsNewString(const char* text) { return js(Nan::New(text)); }
JsValue jsNewString(const std::string& text) { return js(Nan::New(text)); }
JsValue jsNewNumber(double number) { return js(Nan::New(number).As<v8::Value>()); }
JsValue jsNewUint32(uint32_t number) { return js(Nan::New<v8::Uint32>(number).As<v8::Value>()); }
JsValue jsNewObject() { return js(Nan::New<v8::Object>().As<v8::Value>()); }
JsValue jsNewArray(size_t length) {
    return js(Nan::New<v8::Array>(static_cast<int>(length)).As<v8::Value>());
}
JsValue jsNewBuffer(const unsigned char* data, size_t size) {
    return js(Nan::CopyBuffer(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size)));
}
JsValue jsNewBoolean(bool value) { return js(Nan::New(value).As<v8::Value>()); }

JsValue jsNewFunction(const char* name, JsMethod method, uint64_t data) {
    v8::Local<v8::Function> fn = newFunction(name, method, data);
    return fn.IsEmpty() ? nullptr : js(fn.As<v8::Value>());
}

bool jsGet(JsValue target, const char* name, JsValue& out) {
    if (!jsIsObject(target)) return false;
    v8::Local<v8::Value> value;
    // A getter or a proxy trap may run here and throw. `out` is written only on success.
    if (!Nan::Get(object(target), key(name)).ToLocal(&value)) return false;
    out = js(value);
    return true;
}

bool jsGetOwn(JsValue target, const char* name, JsValue& out) {
    if (!jsIsObject(target)) return false;
    bool own = false;
    // The own test comes before the read, so an inherited name gives undefined: "toString" on a
    // plain {} is not read from the prototype.
    if (!Nan::HasOwnProperty(object(target), key(name)).To(&own)) return false;
    if (!own) {
        out = jsUndefined();
        return true;
    }
    return jsGet(target, name, out);
}

bool jsHas(JsValue target, const char* name, bool& out) {
    return jsIsObject(target) && Nan::Has(object(target), key(name)).To(&out);
}

bool jsSet(JsValue target, const char* name, JsValue value) {
    // The null test keeps an empty handle from reaching V8. An empty Maybe, left when a setter
    // throws, counts as false.
    return jsIsObject(target) && value != nullptr && Nan::Set(object(target), key(name), local(value)).FromMaybe(false);
}

bool jsSetElement(JsValue array, uint32_t index, JsValue value) {
    return jsIsObject(array) && value != nullptr && Nan::Set(object(array), index, local(value)).FromMaybe(false);
}

bool jsCall(JsValue fn, JsValue receiver, size_t argc, const JsValue* argv, JsValue* result) {
    if (!jsIsFunction(fn) || !jsIsObject(receiver)) return false;
    for (size_t i = 0; i < argc; ++i) {
        // All arguments are checked before the call, so a null read from a terminating host makes
        // the call fail without running the function.
        if (argv[i] == nullptr) return false;
    }
    v8::Local<v8::Value> args[4];
    for (size_t i = 0; i < argc && i < 4; ++i) args[i] = local(argv[i]);
    v8::Local<v8::Value> value;
    if (!Nan::Call(local(fn).As<v8::Function>(), object(receiver), static_cast<int>(argc), args).ToLocal(&value)) {
        return false;
    }
    if (result != nullptr) *result = js(value);
    return true;
}

JsValue jsError(const char* message) { return js(Nan::Error(message)); }
JsValue jsTypeError(const char* message) { return js(Nan::TypeError(message)); }

JsValue jsUvError(int uvError, const char* syscall, const std::string& path) {
    // With a null message Node fills in libuv's own text for the error.
    return js(node::UVException(v8::Isolate::GetCurrent(), uvError, syscall, nullptr, path.c_str()));
}

void jsThrow(JsValue error) { Nan::ThrowError(local(error)); }

bool jsCatch(JsValue& exception) {
    if (catcher == nullptr || !catcher->HasCaught() || !catcher->CanContinue()) return false;
    // The exception must be read before Reset, which clears it. After Reset the trampoline finds
    // nothing caught and does not throw it again.
    exception = js(catcher->Exception());
    catcher->Reset();
    return true;
}

JsValue jsNewPromise(JsDeferred& deferred) {
    v8::Local<v8::Promise::Resolver> resolver;
    if (!v8::Promise::Resolver::New(Nan::GetCurrentContext()).ToLocal(&resolver)) return nullptr;
    // The resolver lives on the heap behind the opaque JsDeferred, because a Local would end with
    // the handle scope. The caller owns it until jsSettle, which frees it.
    deferred = reinterpret_cast<JsDeferred>(new Nan::Persistent<v8::Promise::Resolver>(resolver));
    return js(resolver->GetPromise().As<v8::Value>());
}

void jsSettle(JsDeferred deferred, bool resolve, JsValue value) {
    auto* kept = reinterpret_cast<Nan::Persistent<v8::Promise::Resolver>*>(deferred);
    v8::Local<v8::Promise::Resolver> resolver = Nan::New(*kept);
    // A null value leaves the promise unsettled, but the resolver is still released below. In
    // either case the deferred is gone afterwards and must not be used again.
    if (!resolver.IsEmpty() && value != nullptr) {
        v8::Local<v8::Context> context = Nan::GetCurrentContext();
        v8::Maybe<bool> done =
            resolve ? resolver->Resolve(context, local(value)) : resolver->Reject(context, local(value));
        static_cast<void>(done.IsJust());  // fails only while the host terminates
    }
    // Deleting a Persistent does not release its handle, so without the Reset the resolver would
    // stay alive for good. jsUnref does the same for its value.
    kept->Reset();
    delete kept;
}

JsRef jsRef(JsValue value) {
    // The Persistent is strong: the value cannot be collected until jsUnref, so each reference
    // needs exactly one.
    return value == nullptr ? nullptr : reinterpret_cast<JsRef>(new Nan::Persistent<v8::Value>(local(value)));
}

JsValue jsDeref(JsRef ref) {
    if (ref == nullptr) return nullptr;
    v8::Local<v8::Value> value = Nan::New(*reinterpret_cast<Nan::Persistent<v8::Value>*>(ref));
    return value.IsEmpty() ? nullptr : js(value);
}

void jsUnref(JsRef ref) {
    auto* kept = reinterpret_cast<Nan::Persistent<v8::Value>*>(ref);
    if (kept == nullptr) return;
    kept->Reset();
    delete kept;
}

struct JsAsyncHandle {
    // Held strongly from jsNewAsync to jsFreeAsync, because jsInCallback needs the same object for
    // each callback scope it opens.
    Nan::Persistent<v8::Object> resource;
    node::async_context context;
};

JsAsync jsNewAsync(const char* name) {
    v8::Local<v8::Object> resource = Nan::New<v8::Object>();
    JsAsync async = new JsAsyncHandle;
    async->resource.Reset(resource);
    async->context = node::EmitAsyncInit(v8::Isolate::GetCurrent(), resource, name);
    return async;
}

void jsFreeAsync(JsAsync async) {
    if (async == nullptr) return;
    // The destroy event needs the ids in the context, so it is sent before the handle is deleted.
    node::EmitAsyncDestroy(v8::Isolate::GetCurrent(), async->context);
    async->resource.Reset();
    delete async;
}

void jsInCallback(JsAsync async, void (*body)(void* data), void* data) {
    Nan::HandleScope scope;
    node::CallbackScope callbackScope(v8::Isolate::GetCurrent(), Nan::New(async->resource), async->context);
    // Declared after callbackScope, so it is destroyed first. The promise reactions and next-tick
    // callbacks that run as callbackScope closes are thus outside this catcher, and their errors
    // are not swallowed with those of the body.
    Nan::TryCatch tryCatch;
    Nan::TryCatch* outer = catcher;
    catcher = &tryCatch;
    body(data);
    catcher = outer;
    // What is still caught is dropped; a termination the catcher passes on itself.
}

uv_loop_t* jsLoop() { return loop; }

namespace {

void initModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
    loop = Nan::GetCurrentEventLoop();
    for (size_t i = 0; i < kFaceExportCount; ++i) {
        v8::Local<v8::Function> fn = newFunction(kFaceExports[i].name, kFaceExports[i].method, 0);
        // A failure ends the initialiser at once, before the cleanup hook is added and faceInit is
        // called.
        if (fn.IsEmpty() || !Nan::Set(exports, key(kFaceExports[i].name), fn).FromMaybe(false)) return;
    }
    node::AddEnvironmentCleanupHook(v8::Isolate::GetCurrent(), [](void*) { faceEnd(); }, nullptr);
    Nan::TryCatch tryCatch;
    // No trampoline is active while the module loads, so faceInit gets a catcher of its own for
    // jsCatch. It is set back to null before tryCatch leaves scope.
    catcher = &tryCatch;
    faceInit();
    catcher = nullptr;
}

// The classic, non-context-aware record: one instance per process, in the
// thread that loads it first.
node::node_module gcodeModule = {
    GCODE_ABI_VERSION, 0, nullptr, __FILE__, initModule, nullptr, "addon", nullptr, nullptr,
};

// Hands the record to the host when the library is loaded (a static initialiser).
struct ModuleRegistrar {
    // Runs while the library is being loaded, which is why gcodeModule is filled with constants
    // only and needs no earlier set-up.
    ModuleRegistrar() { node_module_register(&gcodeModule); }
} registrar;

} // namespace
