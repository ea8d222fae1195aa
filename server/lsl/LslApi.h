// LslApi.h: the few functions of liblsl's C API that the data server calls, loaded at run time
// from the user's own liblsl. The declarations follow liblsl's documented C API (version 1.14 and
// later); the project ships none of liblsl's code or headers.
//
//   LslApi        the function pointers, filled by LoadLsl
//   LoadLsl       finds and loads the library, by its usual names or a given path
//   LslFormat     liblsl's channel formats (lsl_channel_format_t)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace server::lsl {

// liblsl's opaque handles.
struct StreamInfoObject;
struct InletObject;
struct XmlObject;
struct ResolverObject;
using StreamInfo = StreamInfoObject*;
using Inlet = InletObject*;
using Xml = XmlObject*;
using Resolver = ResolverObject*;

// lsl_channel_format_t.
enum class LslFormat : int32_t {
  Undefined = 0,
  Float32 = 1,
  Double64 = 2,
  String = 3,
  Int32 = 4,
  Int16 = 5,
  Int8 = 6,
  Int64 = 7,
};

// lsl_error_code_t values that the server tells apart.
constexpr int32_t kLslNoError = 0;
constexpr int32_t kLslTimeoutError = -1;
constexpr int32_t kLslLostError = -2;

// liblsl's C functions use the platform's C calling convention; `unsigned long` is the C type of
// liblsl's chunk lengths (32 bits on Windows, 64 on Linux).
struct LslApi {
  int32_t (*library_version)();
  double (*local_clock)();
  Resolver (*create_continuous_resolver)(double forget_after);
  Resolver (*create_continuous_resolver_bypred)(const char* pred, double forget_after);
  int32_t (*resolver_results)(Resolver res, StreamInfo* buffer, uint32_t buffer_elements);
  void (*destroy_continuous_resolver)(Resolver res);
  void (*destroy_streaminfo)(StreamInfo info);
  const char* (*get_name)(StreamInfo info);
  const char* (*get_type)(StreamInfo info);
  int32_t (*get_channel_count)(StreamInfo info);
  double (*get_nominal_srate)(StreamInfo info);
  int32_t (*get_channel_format)(StreamInfo info);
  const char* (*get_source_id)(StreamInfo info);
  const char* (*get_uid)(StreamInfo info);
  const char* (*get_hostname)(StreamInfo info);
  Xml (*get_desc)(StreamInfo info);
  Xml (*child)(Xml e, const char* name);
  Xml (*next_sibling_n)(Xml e, const char* name);
  int32_t (*empty)(Xml e);
  const char* (*child_value_n)(Xml e, const char* name);
  Inlet (*create_inlet)(StreamInfo info, int32_t max_buflen, int32_t max_chunklen, int32_t recover);
  void (*destroy_inlet)(Inlet in);
  StreamInfo (*get_fullinfo)(Inlet in, double timeout, int32_t* ec);
  void (*open_stream)(Inlet in, double timeout, int32_t* ec);
  double (*time_correction)(Inlet in, double timeout, int32_t* ec);
  unsigned long (*pull_chunk_d)(Inlet in, double* data_buffer, double* timestamp_buffer,
                                unsigned long data_buffer_elements,
                                unsigned long timestamp_buffer_elements, double timeout,
                                int32_t* ec);
  unsigned long (*pull_chunk_str)(Inlet in, char** data_buffer, double* timestamp_buffer,
                                  unsigned long data_buffer_elements,
                                  unsigned long timestamp_buffer_elements, double timeout,
                                  int32_t* ec);
  void (*destroy_string)(char* s);

  std::string path;  // the file that was loaded
};

// The names a liblsl goes by on this system, in the order they are tried.
std::vector<std::string> LslLibraryNames();

// Loads liblsl from `path`, or by its usual names when `path` is empty, and fills `api`. False
// with `error` saying what to install and where when no library (or one without a function the
// server needs) was found. The library stays loaded until the process ends.
bool LoadLsl(const std::string& path, LslApi& api, std::string& error);

}  // namespace server::lsl
