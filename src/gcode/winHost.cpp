// Linked into the Windows prebuild only. Its Node-API and libuv functions are
// imported from "node.exe" through delay-load stubs; this hook hands back the
// process that loaded the add-on instead, so that the functions are found
// whatever the host executable is called (node.exe, an Electron app).
#include <windows.h>

#include <delayimp.h>
#include <cstring>

namespace {

FARPROC WINAPI hostModule(unsigned event, PDelayLoadInfo info) {
    if (event != dliNotePreLoadLibrary || _stricmp(info->szDll, "node.exe") != 0) return nullptr;
    return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

}  // namespace

// Declared by delayimp.h; the delay-load helper reads it.
PfnDliHook __pfnDliNotifyHook2 = hostModule;
