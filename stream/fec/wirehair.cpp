// The Wirehair-compatible calls over our fountain encoder and decoder.
#include "fec/wirehair.h"

#include <new>

#include "fec/fountain_decoder.h"
#include "fec/fountain_encoder.h"
#include "fec/gf_region.h"

// One handle type serves both directions. The kind field says which member is live, and the coding
// calls check it before they touch either one. A reused codec may switch direction, so both create
// calls set kind again and reset the member they will not use.
struct WirehairCodec_t {
    enum class Kind { Encoder, Decoder } kind = Kind::Decoder;
    tw::fec::FountainEncoder encoder;
    tw::fec::FountainDecoder decoder;
};

namespace {

WirehairResult to_result(tw::fec::FountainDecoder::Result r) {
    using R = tw::fec::FountainDecoder::Result;
    switch (r) {
        case R::Success: return Wirehair_Success;
        case R::NeedMore: return Wirehair_NeedMore;
        case R::InvalidInput: return Wirehair_InvalidInput;
        // Error leaves the switch rather than returning, so it shares the final return with any
        // value that matches no case.
        case R::Error: break;
    }
    return Wirehair_Error;
}

// Returns null rather than throwing when there is no memory for a new codec. A reused codec comes
// back with its old contents, and clearing them is left to the create calls.
WirehairCodec_t* take_codec(WirehairCodec reuse) {
    if (reuse != nullptr) return reuse;
    return new (std::nothrow) WirehairCodec_t;
}

}  // namespace

extern "C" {

WirehairResult wirehair_init_(int expected_version) {
    if (expected_version != WIREHAIR_VERSION) return Wirehair_InvalidInput;
    // Reached only when the version matches; a mismatch returns before any set-up is done.
    tw::fec::region_backend();  // settle the arithmetic back end once, up front
    return Wirehair_Success;
}

// Takes ownership of reuseOpt: when the sizes are refused or memory runs out, the reused codec is
// deleted as well. After a null result the caller must neither use nor free the old handle.
WirehairCodec wirehair_decoder_create(WirehairCodec reuseOpt, uint64_t messageBytes, uint32_t blockBytes) {
    WirehairCodec_t* codec = take_codec(reuseOpt);
    if (codec == nullptr) return nullptr;
    codec->kind = WirehairCodec_t::Kind::Decoder;
    codec->encoder = tw::fec::FountainEncoder{};
    bool ok = false;
    try {
        ok = codec->decoder.init(messageBytes, blockBytes);
    } catch (const std::bad_alloc&) {
        // Lack of memory joins the path for refused sizes, so the codec is deleted in one place
        // and no bad_alloc crosses the C interface.
        ok = false;
    }
    if (!ok) {
        delete codec;
        return nullptr;
    }
    return codec;
}

WirehairResult wirehair_decode(WirehairCodec codec, unsigned blockId, const void* blockData, uint32_t dataBytes) {
    if (codec == nullptr || codec->kind != WirehairCodec_t::Kind::Decoder) return Wirehair_InvalidInput;
    try {
        return to_result(codec->decoder.decode(blockId, static_cast<const uint8_t*>(blockData), dataBytes));
    } catch (const std::bad_alloc&) {
        return Wirehair_OOM;
    }
}

WirehairResult wirehair_recover(WirehairCodec codec, void* messageDataOut, uint64_t messageBytes) {
    if (codec == nullptr || codec->kind != WirehairCodec_t::Kind::Decoder) return Wirehair_InvalidInput;
    try {
        return to_result(codec->decoder.recover(static_cast<uint8_t*>(messageDataOut), messageBytes));
    } catch (const std::bad_alloc&) {
        return Wirehair_OOM;
    }
}

WirehairCodec wirehair_encoder_create(WirehairCodec reuseOpt, const void* message, uint64_t messageBytes,
                                      uint32_t blockBytes) {
    WirehairCodec_t* codec = take_codec(reuseOpt);
    if (codec == nullptr) return nullptr;
    codec->kind = WirehairCodec_t::Kind::Encoder;
    codec->decoder = tw::fec::FountainDecoder{};
    if (!codec->encoder.init(static_cast<const uint8_t*>(message), messageBytes, blockBytes)) {
        delete codec;
        return nullptr;
    }
    return codec;
}

WirehairResult wirehair_encode(WirehairCodec codec, unsigned blockId, void* blockDataOut, uint32_t outBytes,
                               uint32_t* dataBytesOut) {
    if (codec == nullptr || codec->kind != WirehairCodec_t::Kind::Encoder || blockDataOut == nullptr ||
        dataBytesOut == nullptr)
        return Wirehair_InvalidInput;
    try {
        const uint32_t written = codec->encoder.encode(blockId, static_cast<uint8_t*>(blockDataOut), outBytes);
        // The encoder reports refusal as a length of zero, for example when a repair block is
        // asked for with a buffer one byte too small. *dataBytesOut is written only on success.
        if (written == 0) return Wirehair_InvalidInput;
        *dataBytesOut = written;
        return Wirehair_Success;
    } catch (const std::bad_alloc&) {
        return Wirehair_OOM;
    }
}

void wirehair_free(WirehairCodec codec) { delete codec; }

}  // extern "C"
