// The process's one audio-file compressor as the voice mail sees it: the start-up's compressor group
// sets it, the media boxes ask it for playable copies of compressed announcements.
#pragma once

namespace Media {
class SAudiofileCompressor;
}

namespace Voicemail {

// Null while the process has none.
Media::SAudiofileCompressor* GetProcessCompressor();
// Not counted here: the owner keeps its reference until after it has set null again.
void SetProcessCompressor(Media::SAudiofileCompressor* compressor);

}  // namespace Voicemail
