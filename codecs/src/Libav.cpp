/*
 * Loads libavutil and libavcodec at run time and fills one table of function pointers for the
 * G.723.1 code. LibavFunctions runs the loading once per process and hands every caller the same
 * result. The table is given out only when every function was found, so users need to check just
 * the one pointer.
 */
#include "Libav.h"

#include "CodecTrace.h"

#include "velklib/DynaLink.h"
#include "velklib/Trace.h"

#include <mutex>
#include <string>

namespace Codecs {

namespace {

// The libraries of the version the engine was built against, from the folder the build found them in.
std::string LibraryPath(const char* name, int major) {
  // With major version 60, for example, the name ends in libavcodec.so.60. The major version must
  // match the headers, because the engine reads and writes fields of the library's structures
  // directly.
  return std::string(TARVO_LIBAV_DIR) + "/" + name + ".so." + std::to_string(major);
}

Libav* Load() {
  // Kept for the life of the process: codec states may be freed as late as static destruction.
  static Tools::SDynaLink* util = new Tools::SDynaLink(LibraryPath("libavutil", LIBAVUTIL_VERSION_MAJOR));
  static Tools::SDynaLink* codec = new Tools::SDynaLink(LibraryPath("libavcodec", LIBAVCODEC_VERSION_MAJOR));
  static Libav functions;
  bool ok = util->IsLoaded() && codec->IsLoaded();
  const char* missing = ok ? nullptr : "the library files";
  // After the first failure the remaining lookups do nothing, so the trace names the first
  // function that was missing.
  auto get = [&](const Tools::SDynaLink* from, const char* name, auto& function) {
    if (ok && !from->GetFunction(name, function)) {
      ok = false;
      missing = name;
    }
  };
// One name gives both the symbol and the table member, so a pointer cannot land in the wrong slot.
#define TARVO_GET(lib, name) get(lib, #name, functions.name)
  TARVO_GET(codec, avcodec_find_encoder);
  TARVO_GET(codec, avcodec_find_decoder);
  TARVO_GET(codec, avcodec_alloc_context3);
  TARVO_GET(codec, avcodec_open2);
  TARVO_GET(codec, avcodec_free_context);
  TARVO_GET(codec, avcodec_send_frame);
  TARVO_GET(codec, avcodec_receive_packet);
  TARVO_GET(codec, avcodec_send_packet);
  TARVO_GET(codec, avcodec_receive_frame);
  TARVO_GET(codec, av_packet_alloc);
  TARVO_GET(codec, av_packet_free);
  TARVO_GET(codec, av_packet_unref);
  TARVO_GET(util, av_frame_alloc);
  TARVO_GET(util, av_frame_free);
  TARVO_GET(util, av_frame_unref);
  TARVO_GET(util, av_frame_get_buffer);
  TARVO_GET(util, av_channel_layout_default);
  TARVO_GET(util, av_channel_layout_copy);
  TARVO_GET(util, av_dict_set);
  TARVO_GET(util, av_dict_free);
  TARVO_GET(util, av_log_set_callback);
#undef TARVO_GET
  if (!ok) {
    VK_TRACE(Tools::TraceError, CodecTraceModule(), nullptr, 0, "G7231",
             "G.723.1 is not available: " << missing << " of " << LibraryPath("libavcodec", LIBAVCODEC_VERSION_MAJOR)
                                          << " and " << LibraryPath("libavutil", LIBAVUTIL_VERSION_MAJOR)
                                          << " could not be loaded");
    return nullptr;
  }
  return &functions;
}

}  // namespace

const Libav* LibavFunctions() {
  static std::once_flag once;
  static const Libav* loaded = nullptr;
  // Concurrent first callers wait here until loading is done. A failure is remembered too, so
  // installing the libraries later has no effect until the process restarts.
  std::call_once(once, [] { loaded = Load(); });
  return loaded;
}

}  // namespace Codecs
