// The Node-API binding of the face: one binary for every Node from 18 on and
// every Electron, in the main thread and in any number of workers at once.
// Each environment has a thread of its own: the one whose thread makes a
// call is this thread's `env`. The face queues the calls of all of them.
#define NAPI_VERSION 8
#include <node_api.h>

#include <cstring>
#include <string>

#include "gcode/js.h"

struct JsArgs {
    napi_env env;
    napi_callback_info info;
    // Goes in as the capacity of argv and comes back as the number of arguments passed, which may
    // be greater than four.
    size_t argc;
    napi_value argv[4];
    void* data;
    // What jsReturn stored. When it stays null, the JavaScript caller gets undefined.
    napi_value result;
};

namespace {

// Set by the module initialiser and cleared by cleanup. The functions below use it instead of
// taking an environment, so they work only on the thread that loaded the add-on.
thread_local napi_env env = nullptr;  // the environment of this thread that loaded the add-on
thread_local uv_loop_t* loop = nullptr;

JsValue js(napi_value value) { return reinterpret_cast<JsValue>(value); }
// Both types are opaque pointers, so null stays null. Node-API answers a null handle with an error
// status, which is why many functions below need no null test of their own.
napi_value raw(JsValue value) { return reinterpret_cast<napi_value>(value); }

// The type of `value`; for a null one (or a failure) a value no type has.
constexpr napi_valuetype kNoType = static_cast<napi_valuetype>(-1);
napi_valuetype typeOf(JsValue value) {
    napi_valuetype type = napi_undefined;
    // The status counts too: after a failure `type` would still hold its initial napi_undefined,
    // and jsIsUndefined would be true for something that could not be read.
    if (value == nullptr || napi_typeof(env, raw(value), &type) != napi_ok) return kNoType;
    return type;
}

// A method's data: which face function, and the number it was made with.
struct MethodData {
    JsMethod method;
    uint64_t data;
};

// Node-API keeps an exception that the method leaves pending and throws it into the caller when
// this returns, so no catcher is needed here.
napi_value trampoline(napi_env callEnv, napi_callback_info info) {
    JsArgs args{callEnv, info, 4, {}, nullptr, nullptr};
    // Slots of argv with no argument are filled with undefined, and arguments past the fourth are
    // not copied.
    if (napi_get_cb_info(callEnv, info, &args.argc, args.argv, nullptr, &args.data) != napi_ok) return nullptr;
    static_cast<MethodData*>(args.data)->method(args);
    return args.result;
}

std::string utf8(napi_value string) {
    size_t length = 0;
    // Asked with no buffer, Node-API gives the length in bytes without the terminator. The second
    // call needs room for that terminator, hence length + 1: "é" measures 2 and is read with a
    // size of 3. std::string has the extra byte behind its last character.
    napi_get_value_string_utf8(env, string, nullptr, 0, &length);
    std::string text(length, '\0');
    napi_get_value_string_utf8(env, string, text.data(), length + 1, &length);
    return text;
}

void cleanup(void*) {
    // The face ends while `env` is still set, so binding functions it calls can still reach the
    // environment. Clearing it afterwards lets a later environment load the add-on on this thread.
    faceEnd();
    env = nullptr;
}

} // namespace

JsValue jsArg(JsArgs& args, size_t index) {
    // Two limits apply because argc is the real count: in a call with six arguments, index 5 is
    // below argc but was not copied, so it gives undefined.
    if (index < args.argc && index < 4) return js(args.argv[index]);
    return jsUndefined();
}

uint64_t jsData(JsArgs& args) { return static_cast<MethodData*>(args.data)->data; }

void jsReturn(JsArgs& args, JsValue value) { args.result = raw(value); }

bool jsIsUndefined(JsValue value) { return typeOf(value) == napi_undefined; }
bool jsIsNull(JsValue value) { return typeOf(value) == napi_null; }
bool jsIsString(JsValue value) { return typeOf(value) == napi_string; }
bool jsIsNumber(JsValue value) { return typeOf(value) == napi_number; }
bool jsIsBoolean(JsValue value) { return typeOf(value) == napi_boolean; }
bool jsIsObject(JsValue value) {
    const napi_valuetype type = typeOf(value);
    // Node-API has a separate type for functions, which must count as objects here. Arrays report
    // napi_object, and JavaScript's null has its own type and is excluded.
    return type == napi_object || type == napi_function;
}
bool jsIsArray(JsValue value) {
    bool array = false;
    return value != nullptr && napi_is_array(env, raw(value), &array) == napi_ok && array;
}
bool jsIsFunction(JsValue value) { return typeOf(value) == napi_function; }
bool jsIsUint8Array(JsValue value) {
    bool typed = false;
    napi_typedarray_type type;
    size_t length;
    // The info call fails on anything that is not a typed array, so that is tested first. A Buffer
    // is a Uint8Array and passes, while a Uint8ClampedArray has a type of its own and does not.
    return value != nullptr && napi_is_typedarray(env, raw(value), &typed) == napi_ok && typed &&
           napi_get_typedarray_info(env, raw(value), &type, &length, nullptr, nullptr, nullptr) == napi_ok &&
           type == napi_uint8_array;
}
bool jsStrictEquals(JsValue a, JsValue b) {
    bool same = false;
    return a != nullptr && b != nullptr && napi_strict_equals(env, raw(a), raw(b), &same) == napi_ok && same;
}

double jsNumberValue(JsValue value) {
    double number = 0;
    // For a value that is not a number the call fails and the result stays 0.
    napi_get_value_double(env, raw(value), &number);
    return number;
}

bool jsStringIs(JsValue value, const char* text) {
    // Both sides are compared with their lengths, so a string with a NUL inside does not match the
    // part before it.
    return jsIsString(value) && utf8(raw(value)) == std::string_view(text);
}

bool jsToUtf8(JsValue value, std::string& result) {
    napi_value string;
    // The conversion can run a toString method written in JavaScript. When that throws, the
    // exception stays pending and `result` keeps its old text.
    if (napi_coerce_to_string(env, raw(value), &string) != napi_ok) return false;
    result = utf8(string);
    return true;
}

void jsBytes(JsValue uint8Array, std::string& out) {
    napi_typedarray_type type;
    size_t length = 0;
    void* data = nullptr;
    // Cleared first, so a failed read or a view without memory gives an empty string, not what was
    // there before.
    out.clear();
    if (napi_get_typedarray_info(env, raw(uint8Array), &type, &length, &data, nullptr, nullptr) == napi_ok &&
        data != nullptr) {
        // Node-API has already added the view's byte offset to `data`, and for this type the
        // element count is also the byte count.
        out.assign(static_cast<const char*>(data), length);
    }
}

bool jsToNumber(JsValue value, double& result) {
    napi_value number;
    return napi_coerce_to_number(env, raw(value), &number) == napi_ok &&
           napi_get_value_double(env, number, &result) == napi_ok;
}

bool jsToUint32(JsValue value, uint32_t& result) {
    napi_value number;
    // The second step wraps modulo 2^32, so both steps together act as v >>> 0: -1 becomes
    // 4294967295, and NaN becomes 0.
    return napi_coerce_to_number(env, raw(value), &number) == napi_ok &&
           napi_get_value_uint32(env, number, &result) == napi_ok;
}

bool jsTruthy(JsValue value) {
    napi_value boolean;
    bool truth = false;
    return napi_coerce_to_bool(env, raw(value), &boolean) == napi_ok &&
           napi_get_value_bool(env, boolean, &truth) == napi_ok && truth;
}

JsValue jsUndefined() {
    // Starts as null so that a failed call yields a null JsValue, not an indeterminate pointer.
    // The makers below follow the same pattern.
    napi_value value = nullptr;
    napi_get_undefined(env, &value);
    return js(value);
}

JsValue jsNull() {
    napi_value value = nullptr;
    napi_get_null(env, &value);
    return js(value);
}

JsValue jsGlobal() {
    napi_value value = nullptr;
    napi_get_global(env, &value);
    return js(value);
}

JsValue jsNewString(const char* text) {
    napi_value value = nullptr;
    napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value);
    return js(value);
}

JsValue jsNewString(const std::string& text) {
    napi_value value = nullptr;
    napi_create_string_utf8(env, text.data(), text.size(), &value);
    return js(value);
}

JsValue jsNewNumber(double number) {
    napi_value value = nullptr;
    napi_create_double(env, number, &value);
    return js(value);
}

JsValue jsNewUint32(uint32_t number) {
    napi_value value = nullptr;
    napi_create_uint32(env, number, &value);
    return js(value);
}

JsValue jsNewObject() {
    napi_value value = nullptr;
    napi_create_object(env, &value);
    return js(value);
}

JsValue jsNewArray(size_t length) {
    napi_value value = nullptr;
    napi_create_array_with_length(env, length, &value);
    return js(value);
}

JsValue jsNewBoolean(bool truth) {
    napi_value value = nullptr;
    napi_get_boolean(env, truth, &value);
    return js(value);
}

JsValue jsNewFunction(const char* name, JsMethod method, uint64_t data) {
    // The record must live as long as the JavaScript function, since trampoline reads it on each
    // call. The finalizer deletes it when the function is collected.
    MethodData* record = new MethodData{method, data};
    napi_value fn = nullptr;
    if (napi_create_function(env, name, NAPI_AUTO_LENGTH, trampoline, record, &fn) != napi_ok ||
        napi_add_finalizer(env, fn, record, [](napi_env, void* finalized, void*) {
            delete static_cast<MethodData*>(finalized);
        }, nullptr, nullptr) != napi_ok) {
        // On this path no finalizer is attached, so the record is still owned here and has to be
        // deleted by hand.
        delete record;
        return nullptr;
    }
    return js(fn);
}

// A copy, not an external buffer: Electron's memory cage refuses those.
JsValue jsNewBuffer(const unsigned char* data, size_t size) {
    napi_value value = nullptr;
    void* copied = nullptr;
    if (napi_create_buffer_copy(env, size, data, &copied, &value) != napi_ok) return nullptr;
    return js(value);
}

bool jsGet(JsValue object, const char* name, JsValue& result) {
    napi_value value = nullptr;
    // Fails when a getter throws, and also at once when an exception is already pending. A caller
    // that wants to go on after a failure must therefore take the exception with jsCatch first.
    if (napi_get_named_property(env, raw(object), name, &value) != napi_ok) return false;
    result = js(value);
    return true;
}

bool jsGetOwn(JsValue object, const char* name, JsValue& result) {
    napi_value key;
    bool own = false;
    // The own-property test takes its key as a JavaScript string, unlike the named calls, which
    // take a C string.
    if (napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &key) != napi_ok ||
        napi_has_own_property(env, raw(object), key, &own) != napi_ok) {
        return false;
    }
    if (!own) {
        result = jsUndefined();
        return true;
    }
    return jsGet(object, name, result);
}

bool jsHas(JsValue object, const char* name, bool& result) {
    // Looks along the prototype chain, as the `in` operator does, where jsGetOwn does not.
    return napi_has_named_property(env, raw(object), name, &result) == napi_ok;
}

bool jsSet(JsValue object, const char* name, JsValue value) {
    // A null value is refused by Node-API and gives false, so the result of a failed jsNew call
    // can be passed in directly.
    return napi_set_named_property(env, raw(object), name, raw(value)) == napi_ok;
}

bool jsSetElement(JsValue array, uint32_t index, JsValue value) {
    return napi_set_element(env, raw(array), index, raw(value)) == napi_ok;
}

bool jsCall(JsValue fn, JsValue receiver, size_t argc, const JsValue* argv, JsValue* result) {
    napi_value args[4];
    for (size_t i = 0; i < argc && i < 4; ++i) args[i] = raw(argv[i]);
    napi_value value = nullptr;
    if (napi_call_function(env, raw(receiver), raw(fn), argc, args, &value) != napi_ok) return false;
    if (result != nullptr) *result = js(value);
    return true;
}

JsValue jsError(const char* message) {
    napi_value error = nullptr;
    // The null second argument means that the error gets no `code` property. jsUvError sets that
    // one itself.
    napi_create_error(env, nullptr, raw(jsNewString(message)), &error);
    return js(error);
}

JsValue jsTypeError(const char* message) {
    napi_value error = nullptr;
    napi_create_type_error(env, nullptr, raw(jsNewString(message)), &error);
    return js(error);
}

// As Node's own UVException makes it.
JsValue jsUvError(int uvError, const char* syscall, const std::string& path) {
    const std::string code = uv_err_name(uvError);
    const std::string message = code + ": " + uv_strerror(uvError) + ", " + syscall + " '" + path + "'";
    JsValue error = jsError(message.c_str());
    napi_value number = nullptr;
    // Signed, because libuv's error numbers are negative: ENOENT is -2 on Linux, and `errno` shows
    // that number unchanged.
    napi_create_int32(env, uvError, &number);
    jsSet(error, "errno", js(number));
    jsSet(error, "code", jsNewString(code));
    jsSet(error, "syscall", jsNewString(syscall));
    jsSet(error, "path", jsNewString(path));
    return error;
}

void jsThrow(JsValue error) { napi_throw(env, raw(error)); }

bool jsCatch(JsValue& exception) {
    bool pending = false;
    // The test is needed because the clearing call succeeds with undefined when nothing is
    // pending, which would look like a caught undefined.
    if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return false;
    napi_value value = nullptr;
    if (napi_get_and_clear_last_exception(env, &value) != napi_ok) return false;
    exception = js(value);
    return true;
}

JsValue jsNewPromise(JsDeferred& deferred) {
    napi_deferred made = nullptr;
    napi_value promise = nullptr;
    if (napi_create_promise(env, &made, &promise) != napi_ok) return nullptr;
    // The deferred belongs to Node-API and not to this code. It is written only on success, so a
    // null promise means there is nothing to settle.
    deferred = reinterpret_cast<JsDeferred>(made);
    return js(promise);
}

void jsSettle(JsDeferred deferred, bool resolve, JsValue value) {
    napi_deferred made = reinterpret_cast<napi_deferred>(deferred);
    if (value == nullptr) value = jsUndefined();  // a deferred is freed only by settling it
    // Either call frees the deferred, so it must not be used again afterwards.
    if (resolve) {
        napi_resolve_deferred(env, made, raw(value));
    } else {
        napi_reject_deferred(env, made, raw(value));
    }
}

// Node-API 8 references objects only: a value is kept as element 0 of an array.
JsRef jsRef(JsValue value) {
    if (value == nullptr) return nullptr;
    napi_value holder = nullptr;
    napi_ref ref = nullptr;
    if (napi_create_array_with_length(env, 1, &holder) != napi_ok ||
        napi_set_element(env, holder, 0, raw(value)) != napi_ok ||
        napi_create_reference(env, holder, 1, &ref) != napi_ok) {
        return nullptr;
    }
    return reinterpret_cast<JsRef>(ref);
}

JsValue jsDeref(JsRef ref) {
    napi_value holder = nullptr;
    napi_value value = nullptr;
    if (ref == nullptr || napi_get_reference_value(env, reinterpret_cast<napi_ref>(ref), &holder) != napi_ok ||
        holder == nullptr || napi_get_element(env, holder, 0, &value) != napi_ok) {
        return nullptr;
    }
    return js(value);
}

void jsUnref(JsRef ref) {
    if (ref != nullptr) napi_delete_reference(env, reinterpret_cast<napi_ref>(ref));
}

struct JsAsyncHandle {
    napi_async_context context;
    napi_ref resource;
};

JsAsync jsNewAsync(const char* name) {
    napi_value resource = nullptr;
    JsAsync async = new JsAsyncHandle{nullptr, nullptr};
    napi_create_object(env, &resource);
    // The resource is kept by a strong reference because jsInCallback runs later, in handle scopes
    // where this local handle is no longer valid.
    napi_create_reference(env, resource, 1, &async->resource);
    napi_async_init(env, resource, raw(jsNewString(name)), &async->context);
    return async;
}

void jsFreeAsync(JsAsync async) {
    if (async == nullptr) return;
    napi_async_destroy(env, async->context);
    // Frees the resource that jsNewAsync held, after the context that was made with it is gone.
    napi_delete_reference(env, async->resource);
    delete async;
}

void jsInCallback(JsAsync async, void (*body)(void* data), void* data) {
    napi_handle_scope scope;
    if (napi_open_handle_scope(env, &scope) != napi_ok) return;
    napi_value resource = nullptr;
    napi_callback_scope callbackScope = nullptr;
    napi_get_reference_value(env, async->resource, &resource);
    napi_open_callback_scope(env, resource, async->context, &callbackScope);
    body(data);
    JsValue dropped;
    // Taken before the callback scope closes, because closing it runs the queued promise reactions
    // and next-tick callbacks, which should not start with the body's exception pending.
    static_cast<void>(jsCatch(dropped));
    // The scopes close in the reverse of the order they were opened. The null test covers a
    // callback scope that could not be opened, in which case the body has run without one.
    if (callbackScope != nullptr) napi_close_callback_scope(env, callbackScope);
    napi_close_handle_scope(env, scope);
}

uv_loop_t* jsLoop() { return loop; }

NAPI_MODULE_INIT() {
    // The macro names its parameter `env` too, so ::env is the thread's variable and plain `env`
    // the environment now loading. Null means a first load, an equal one a repeated load that
    // keeps the loop and the hook, and a different one is turned away with EBUSY.
    if (::env != nullptr && ::env != env) {
        napi_value message, code, error;
        napi_create_string_utf8(env,
                                "gcode: the add-on is in use by another environment of this thread; one "
                                "environment per thread may load it",
                                NAPI_AUTO_LENGTH, &message);
        napi_create_string_utf8(env, "EBUSY", NAPI_AUTO_LENGTH, &code);
        napi_create_error(env, code, message, &error);
        napi_throw(env, error);
        return nullptr;
    }
    if (::env == nullptr) {
        ::env = env;
        if (napi_get_uv_event_loop(env, &loop) != napi_ok) return nullptr;
        // Added only on the first load in an environment, so that cleanup, and with it faceEnd, is
        // not registered twice.
        napi_add_env_cleanup_hook(env, cleanup, nullptr);
    }
    faceInit();
    for (size_t i = 0; i < kFaceExportCount && i < 16; ++i) {
        // Static, so the records outlast the functions that point at them and need no finalizer,
        // unlike those of jsNewFunction. The contents depend only on kFaceExports.
        static MethodData records[16];
        records[i] = MethodData{kFaceExports[i].method, 0};
        napi_value fn = nullptr;
        if (napi_create_function(env, kFaceExports[i].name, NAPI_AUTO_LENGTH, trampoline, &records[i], &fn) != napi_ok ||
            napi_set_named_property(env, exports, kFaceExports[i].name, fn) != napi_ok) {
            return nullptr;
        }
    }
    return exports;
}
