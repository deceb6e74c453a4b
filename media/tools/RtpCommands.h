// RTP streams as tarvo-media subcommands: a WAV file played to a host over RTP on the server's own
// 20 ms clock, and an RTP stream received on a port and recorded into a WAV file.
#pragma once

namespace MediaTool {

// play FILE HOST:PORT [--seconds N]: RTP, play-file and clock endpoints in one conference, mu-law in
// 20 ms packets (RTCP to PORT + 1). Without --seconds the file plays once; with it, the file repeats
// until N seconds (decimals allowed) have passed. Exit code 0, 1 when the stream cannot be set up, 2 for a usage error.
int PlayCommand(int argc, char** argv);

// record FILE --port P --seconds N [--codec pcm|ulaw|gsm] [--rtp ulaw|alaw]: an RTP receiver on P
// (RTCP on P + 1) for G.711 (mu-law, payload type 0, unless --rtp alaw: payload type 8), a
// record-file endpoint in the --codec format (16-bit PCM by default) and the clock. Senders on this machine only
// (the remote party is the loopback address). Prints "recording FILE from port P" once it receives,
// and the digits of RFC 2833 events (payload type 101) as "DTMF <digits>". Exit code 0, the recording's reason code (1 cannot create, 2 cannot append or
// create, 3 cannot finish, 4 a write failed), 5 when the port cannot be bound, 2 for a usage error.
int RecordCommand(int argc, char** argv);

}  // namespace MediaTool
