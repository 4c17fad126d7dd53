// Hooks that instrumented code calls and that no runtime of ours defines otherwise.
//
// g++ traces floating-point comparisons too, but libFuzzer has no hooks for them (and takes
// no signal from them anyway). The block hook is a no-op here for the sanitized test
// binaries, which share the fuzz targets' instrumented libraries; the fuzz targets link the
// real one (coverage.cpp) over it.

extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
__attribute__((weak)) void __sanitizer_cov_trace_pc() {}
}
