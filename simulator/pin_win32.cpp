// Windows only: the simulator's module pins itself when it is loaded, so that FreeLibrary never
// unmaps its code while its own event threads still run in it (on Linux, -z nodelete does this).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

bool pinThisModule() {
    HMODULE self = nullptr;
    // Any address inside the module names it; the pin holds until the process ends.
    return GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               reinterpret_cast<LPCWSTR>(&pinThisModule), &self) != FALSE;
}

[[maybe_unused]] const bool pinned = pinThisModule();

}  // namespace
