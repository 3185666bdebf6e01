/*
 * Forwards the decoder and encoder calls to Wirehair, or, when TW_HAVE_WIREHAIR is unset or zero,
 * answers them with stubs that fail through the same return values. A library codec is obtained in
 * create, held as a void pointer so that the header needs no Wirehair type, and freed by the
 * destructor. When decoding, solved_ ties the steps together: decode sets it and recover refuses
 * without it.
 */
#include "fec/fountain.h"

#if TW_HAVE_WIREHAIR
#include <wirehair/wirehair.h>
#endif

namespace tw::fec {

#if TW_HAVE_WIREHAIR

namespace {
WirehairCodec codec(void* p) { return static_cast<WirehairCodec>(p); }
}  // namespace

bool fountain_built_in() { return true; }

bool fountain_init() {
    // The static is set by the first call while concurrent callers wait, so a failure is
    // remembered too and not retried.
    static const bool ok = wirehair_init() == Wirehair_Success;
    return ok;
}

std::unique_ptr<FountainDecoder> FountainDecoder::create(std::uint64_t message_bytes, std::uint32_t block_bytes) {
    if (!fountain_init()) return nullptr;
    WirehairCodec c = wirehair_decoder_create(nullptr, message_bytes, block_bytes);
    // Checked before wrapping, so an existing object has a codec and the other members need no
    // null check.
    if (c == nullptr) return nullptr;
    return std::unique_ptr<FountainDecoder>(new FountainDecoder(c));
}

FountainDecoder::~FountainDecoder() { wirehair_free(codec(codec_)); }

FountainResult FountainDecoder::decode(std::uint32_t id, const std::uint8_t* data, std::uint32_t bytes) {
    // Late or repeated blocks are answered here without reading data or reaching the library.
    if (solved_) return FountainResult::Success;
    switch (wirehair_decode(codec(codec_), id, data, bytes)) {
    case Wirehair_Success:
        solved_ = true;
        return FountainResult::Success;
    case Wirehair_NeedMore:
        return FountainResult::NeedMore;
    default:
        return FountainResult::Error;
    }
}

bool FountainDecoder::recover(std::uint8_t* out, std::uint64_t bytes) {
    return solved_ && wirehair_recover(codec(codec_), out, bytes) == Wirehair_Success;
}

std::unique_ptr<FountainEncoder> FountainEncoder::create(const std::uint8_t* message, std::uint64_t message_bytes,
                                                         std::uint32_t block_bytes) {
    if (!fountain_init()) return nullptr;
    WirehairCodec c = wirehair_encoder_create(nullptr, message, message_bytes, block_bytes);
    if (c == nullptr) return nullptr;
    return std::unique_ptr<FountainEncoder>(new FountainEncoder(c));
}

FountainEncoder::~FountainEncoder() { wirehair_free(codec(codec_)); }

bool FountainEncoder::encode(std::uint32_t id, std::uint8_t* out, std::uint32_t out_bytes, std::uint32_t& written) {
    // Zeroed first, so a failed call does not leave the caller's previous length in place.
    written = 0;
    return wirehair_encode(codec(codec_), id, out, out_bytes, &written) == Wirehair_Success;
}

#else  // built without the library: nothing can be created

bool fountain_built_in() { return false; }
bool fountain_init() { return false; }

std::unique_ptr<FountainDecoder> FountainDecoder::create(std::uint64_t, std::uint32_t) { return nullptr; }
// The constructor is private and create gives null, so the member stubs exist only for linking.
FountainDecoder::~FountainDecoder() = default;
FountainResult FountainDecoder::decode(std::uint32_t, const std::uint8_t*, std::uint32_t) {
    return FountainResult::Error;
}
bool FountainDecoder::recover(std::uint8_t*, std::uint64_t) { return false; }

std::unique_ptr<FountainEncoder> FountainEncoder::create(const std::uint8_t*, std::uint64_t, std::uint32_t) {
    return nullptr;
}
FountainEncoder::~FountainEncoder() = default;
bool FountainEncoder::encode(std::uint32_t, std::uint8_t*, std::uint32_t, std::uint32_t& written) {
    written = 0;
    return false;
}

#endif

}  // namespace tw::fec
