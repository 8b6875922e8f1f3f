// zita-convolver's threads tell that they are done through volatile flags and its own semaphores,
// which the thread sanitizer cannot follow from inside an uninstrumented library: what the library
// does with its own buffers (copies, clears, frees) is left out of its reports. Linked into the
// binaries that run the processor under it.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libzita-convolver.so\n"
           "called_from_lib:libfftw3f.so\n";
}
#endif
