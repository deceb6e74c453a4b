// libavcodec and libavutil, loaded when the first G.723.1 state is made. Linking them would make every
// program that links this library load them and the near hundred libraries they pull in at start-up,
// whether it ever codes G.723.1 or not.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace Codecs {

// The library functions the G.723.1 engine calls, typed by their public declarations.
struct Libav {
#define TARVO_LIBAV_FUNCTION(name) decltype(&::name) name = nullptr
  TARVO_LIBAV_FUNCTION(avcodec_find_encoder);
  TARVO_LIBAV_FUNCTION(avcodec_find_decoder);
  TARVO_LIBAV_FUNCTION(avcodec_alloc_context3);
  TARVO_LIBAV_FUNCTION(avcodec_open2);
  TARVO_LIBAV_FUNCTION(avcodec_free_context);
  TARVO_LIBAV_FUNCTION(avcodec_send_frame);
  TARVO_LIBAV_FUNCTION(avcodec_receive_packet);
  TARVO_LIBAV_FUNCTION(avcodec_send_packet);
  TARVO_LIBAV_FUNCTION(avcodec_receive_frame);
  TARVO_LIBAV_FUNCTION(av_packet_alloc);
  TARVO_LIBAV_FUNCTION(av_packet_free);
  TARVO_LIBAV_FUNCTION(av_packet_unref);
  TARVO_LIBAV_FUNCTION(av_frame_alloc);
  TARVO_LIBAV_FUNCTION(av_frame_free);
  TARVO_LIBAV_FUNCTION(av_frame_unref);
  TARVO_LIBAV_FUNCTION(av_frame_get_buffer);
  TARVO_LIBAV_FUNCTION(av_channel_layout_default);
  TARVO_LIBAV_FUNCTION(av_channel_layout_copy);
  TARVO_LIBAV_FUNCTION(av_dict_set);
  TARVO_LIBAV_FUNCTION(av_dict_free);
  TARVO_LIBAV_FUNCTION(av_log_set_callback);
#undef TARVO_LIBAV_FUNCTION
};

// The functions, loaded on first use; null (traced once) when the libraries are missing or lack one.
const Libav* LibavFunctions();

}  // namespace Codecs
