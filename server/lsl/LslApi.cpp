/*
 * Loads liblsl at run time and resolves each function the server needs into an LslApi. Open,
 * Symbol and LastOpenError hide the difference between the Windows loader and dlopen, so the code
 * after them is the same on both. LoadLsl tries its candidate names in order, has BindAll fill the
 * pointers of the first library that opens, and words its errors with InstallHint.
 */
#include "server/lsl/LslApi.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace server::lsl {
namespace {

#if defined(_WIN32)
using Handle = HMODULE;
Handle Open(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* Symbol(Handle h, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(h, name));
}
// Has to be called right after the failed Open, as later system calls may replace the error code.
std::string LastOpenError() { return "error " + std::to_string(GetLastError()); }
#else
using Handle = void*;
// RTLD_NOW makes a library with unresolved functions fail here rather than at a later call;
// RTLD_LOCAL keeps its symbols from being used to resolve those of libraries loaded afterwards.
Handle Open(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* Symbol(Handle h, const char* name) { return dlsym(h, name); }
std::string LastOpenError() {
  // dlerror also clears the message, so a second call for the same failure would give "unknown
  // error".
  const char* e = dlerror();
  return e ? e : "unknown error";
}
#endif

// Stores the symbol `name` in `slot`; false when the library lacks it.
template <typename F>
bool Bind(Handle h, const char* name, F& slot, std::string& missing) {
  // The type comes from the slot, and nothing compares it with the library's function: a wrong
  // declaration in LslApi shows up only when the pointer is called.
  slot = reinterpret_cast<F>(Symbol(h, name));
  // Keeps the first absent name only, which is the one the error message gives.
  if (!slot && missing.empty()) missing = name;
  return slot != nullptr;
}

// &= does not short-circuit, so each pointer is looked up even after a failure and an absent one
// ends up null. A function added to LslApi needs its line here, or its pointer is never set.
bool BindAll(Handle h, LslApi& a, std::string& missing) {
  bool ok = true;
  ok &= Bind(h, "lsl_library_version", a.library_version, missing);
  ok &= Bind(h, "lsl_local_clock", a.local_clock, missing);
  ok &= Bind(h, "lsl_create_continuous_resolver", a.create_continuous_resolver, missing);
  ok &= Bind(h, "lsl_create_continuous_resolver_bypred", a.create_continuous_resolver_bypred,
             missing);
  ok &= Bind(h, "lsl_resolver_results", a.resolver_results, missing);
  ok &= Bind(h, "lsl_destroy_continuous_resolver", a.destroy_continuous_resolver, missing);
  ok &= Bind(h, "lsl_destroy_streaminfo", a.destroy_streaminfo, missing);
  ok &= Bind(h, "lsl_get_name", a.get_name, missing);
  ok &= Bind(h, "lsl_get_type", a.get_type, missing);
  ok &= Bind(h, "lsl_get_channel_count", a.get_channel_count, missing);
  ok &= Bind(h, "lsl_get_nominal_srate", a.get_nominal_srate, missing);
  ok &= Bind(h, "lsl_get_channel_format", a.get_channel_format, missing);
  ok &= Bind(h, "lsl_get_source_id", a.get_source_id, missing);
  ok &= Bind(h, "lsl_get_uid", a.get_uid, missing);
  ok &= Bind(h, "lsl_get_hostname", a.get_hostname, missing);
  ok &= Bind(h, "lsl_get_desc", a.get_desc, missing);
  ok &= Bind(h, "lsl_child", a.child, missing);
  ok &= Bind(h, "lsl_next_sibling_n", a.next_sibling_n, missing);
  ok &= Bind(h, "lsl_empty", a.empty, missing);
  ok &= Bind(h, "lsl_child_value_n", a.child_value_n, missing);
  ok &= Bind(h, "lsl_create_inlet", a.create_inlet, missing);
  ok &= Bind(h, "lsl_destroy_inlet", a.destroy_inlet, missing);
  ok &= Bind(h, "lsl_get_fullinfo", a.get_fullinfo, missing);
  ok &= Bind(h, "lsl_open_stream", a.open_stream, missing);
  ok &= Bind(h, "lsl_time_correction", a.time_correction, missing);
  ok &= Bind(h, "lsl_pull_chunk_d", a.pull_chunk_d, missing);
  ok &= Bind(h, "lsl_pull_chunk_str", a.pull_chunk_str, missing);
  ok &= Bind(h, "lsl_destroy_string", a.destroy_string, missing);
  return ok;
}

const char* InstallHint() {
#if defined(_WIN32)
  // Names the 32-bit library because a Windows process can load only DLLs of its own bitness.
  return "install liblsl (the 32-bit lsl.dll or liblsl.dll of a liblsl release) beside "
         "data-server.exe or in a folder of PATH, or give its file with --lsl-library PATH";
#else
  return "install liblsl (a liblsl release's package, or build it) so that liblsl.so.2 is in "
         "the library path (ldconfig, LD_LIBRARY_PATH), or give its file with --lsl-library PATH";
#endif
}

}  // namespace

std::vector<std::string> LslLibraryNames() {
#if defined(_WIN32)
  return {"lsl.dll", "liblsl.dll", "liblsl32.dll"};
#else
  return {"liblsl.so.2", "liblsl.so"};
#endif
}

bool LoadLsl(const std::string& path, LslApi& api, std::string& error) {
  // A given path is the only candidate: if it fails, the usual names are not tried in its place.
  std::vector<std::string> candidates = path.empty() ? LslLibraryNames() : std::vector{path};
  std::string openError;
  for (const std::string& name : candidates) {
    Handle h = Open(name);
    if (!h) {
      // The loader's reason is kept for a given path only; for the usual names the message lists
      // what was tried, as in "liblsl.so.2, liblsl.so".
      if (!path.empty()) openError = LastOpenError();
      continue;
    }
    std::string missing;
    // A library that opens but lacks a function ends the search, even if another name is left. The
    // api is then partly filled and must not be used.
    if (!BindAll(h, api, missing)) {
      error = "--lsl: " + name + " is not a usable liblsl (it has no " + missing +
              "): " + InstallHint();
      return false;
    }
    // The name as handed to the loader, so for a library found by its usual name this is not a
    // full path.
    api.path = name;
    return true;  // never unloaded: liblsl keeps threads of its own until the process ends
  }
  if (!path.empty())
    error = "--lsl: cannot load " + path + " (" + openError + "): " + InstallHint();
  else
    error = "--lsl: liblsl was not found (tried " +
            [&] {
              std::string list;
              for (const std::string& n : candidates) list += (list.empty() ? "" : ", ") + n;
              return list;
            }() +
            "): " + InstallHint();
  return false;
}

}  // namespace server::lsl
