// Received ZFW responses through the reader, then the writer.
#include "fuzz/zfw_codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zfwfuzz::RoundTrip(data, size, &ZFWcreateResponseOnRecObj, &ZFWcopyResponseObj,
                     &ZFWcreateResponseProt, &ZFWdestroyResponseObj);
  return 0;
}
