#include "FuzzCommon.h"

// One libFuzzer program per entry function; QUELTO_FUZZ_ENTRY names it.
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    qfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size) { return qfuzz::QUELTO_FUZZ_ENTRY (data, size); }
