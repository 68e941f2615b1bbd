// Module entry: the only file that knows about Node.
#include <nan.h>

#include "job/summary.h"

#ifndef GCODE_ABI_VERSION
#define GCODE_ABI_VERSION NODE_MODULE_VERSION
#endif

namespace {

NAN_METHOD(buildVersion) {
    info.GetReturnValue().Set(kBuildVersion);
}

void initModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
    Nan::SetMethod(exports, "buildVersion", buildVersion);
}

// The classic, non-context-aware record: one instance per process.
node::node_module gcodeModule = {
    GCODE_ABI_VERSION, 0, nullptr, __FILE__, initModule, nullptr, "addon", nullptr, nullptr,
};

// Hands the record to the host when the library is loaded (a static initialiser).
struct ModuleRegistrar {
    ModuleRegistrar() { node_module_register(&gcodeModule); }
} registrar;

}  // namespace
