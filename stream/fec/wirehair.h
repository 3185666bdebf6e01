#pragma once
// The fountain-code calls the media paths use, under the names and with the
// semantics of the Wirehair library:
//   - wirehair_init: once per process (version 2);
//   - wirehair_decoder_create / wirehair_decode: NeedMore until the blocks fed
//     so far determine the message, then Success; a repeated block id is
//     ignored; source blocks are ids 0 .. N-1, repair blocks any id from N on;
//   - wirehair_recover: the whole message, only after decode reported Success;
//   - wirehair_free;
//   - wirehair_encoder_create / wirehair_encode: the sending side (the agent
//     simulator and tests).
// Messages of 2 to 64000 blocks. The default build implements these with our
// own code (stream/fec, see README.md there); configuring with
// -DTW_FEC=system links an installed Wirehair library and its header instead.
#if defined(TW_FEC_SYSTEM)
#include <wirehair/wirehair.h>
#else
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WIREHAIR_VERSION 2

typedef enum WirehairResult_t {
    Wirehair_Success = 0,
    Wirehair_NeedMore = 1,
    Wirehair_InvalidInput = 2,
    Wirehair_BadDenseSeed = 3,
    Wirehair_BadPeelSeed = 4,
    Wirehair_BadInput_SmallN = 5,
    Wirehair_BadInput_LargeN = 6,
    Wirehair_ExtraInsufficient = 7,
    Wirehair_Error = 8,
    Wirehair_OOM = 9,
    Wirehair_UnsupportedPlatform = 10,
    WirehairResult_Count,
    WirehairResult_Padding = 0x7fffffff
} WirehairResult;

typedef struct WirehairCodec_t* WirehairCodec;

// Success when expected_version is the version of this code; call through wirehair_init().
WirehairResult wirehair_init_(int expected_version);
#define wirehair_init() wirehair_init_(WIREHAIR_VERSION)

// A decoder for a message of messageBytes cut into blockBytes blocks; NULL on bad
// sizes (fewer than 2 or more than 64000 blocks) or lack of memory. A codec
// passed as reuseOpt is re-initialised and returned (released on failure).
WirehairCodec wirehair_decoder_create(WirehairCodec reuseOpt, uint64_t messageBytes, uint32_t blockBytes);

// Feeds one block; Wirehair_NeedMore, Wirehair_Success once recoverable,
// Wirehair_InvalidInput for a wrong length or a missing buffer.
WirehairResult wirehair_decode(WirehairCodec codec, unsigned blockId, const void* blockData, uint32_t dataBytes);

// Writes the message; Wirehair_NeedMore before wirehair_decode reported success.
WirehairResult wirehair_recover(WirehairCodec codec, void* messageDataOut, uint64_t messageBytes);

// An encoder over the message. The library keeps the caller's pointer, not a
// copy: the caller keeps the bytes alive and unchanged until wirehair_free
// (our code happens to copy them; callers must not count on that).
WirehairCodec wirehair_encoder_create(WirehairCodec reuseOpt, const void* message, uint64_t messageBytes,
                                      uint32_t blockBytes);

// Writes block blockId (source or repair) and its length.
WirehairResult wirehair_encode(WirehairCodec codec, unsigned blockId, void* blockDataOut, uint32_t outBytes,
                               uint32_t* dataBytesOut);

// Releases an encoder or decoder; NULL is ignored.
void wirehair_free(WirehairCodec codec);

#ifdef __cplusplus
}
#endif
#endif
