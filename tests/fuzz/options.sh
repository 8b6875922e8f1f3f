# How the fuzz targets are run: sourced by scripts/fuzz and tools/bench/fuzz_rate.sh, so that the
# benchmark measures what CI runs.
targets=(state userfile page midi)
declare -A maxlen=([state]=16384 [userfile]=16384 [page]=4096 [midi]=8192)
# No stack is taken for each allocation and release (about a twentieth of the targets' time): a
# finding's report then lacks where the memory was allocated and freed, which its replay prints.
asan=detect_leaks=1:abort_on_error=1:malloc_context_size=0
ubsan=print_stacktrace=1:halt_on_error=1
# libFuzzer's entropic schedule keeps every feature seen fewer than 255 times as rare and searches
# that list for each feature of each input: in a minute nearly all of them are, and the search took
# a third of the midi target's time (its audio code gives many features). Counted rare below 4 times,
# that target runs 1.2 to 1.7 times as many inputs (by the machine's load) and reaches a few per cent
# more of its code; the others are unchanged.
libfuzzer=(-entropic_feature_frequency_threshold=4)
