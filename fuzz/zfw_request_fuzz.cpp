// Received ZFW requests through the reader, then the writer.
#include "fuzz/zfw_codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zfwfuzz::RoundTrip(data, size, &ZFWcreateRequestOnRecObj, &ZFWcopyRequestObj,
                     &ZFWcreateRequestProt, &ZFWdestroyRequestObj);
  return 0;
}
