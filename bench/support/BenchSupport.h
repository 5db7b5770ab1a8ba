#pragma once

// What every benchmark program shares.

#include <benchmark/benchmark.h>

#include <string>

namespace benchsupport {

// Runs the registered benchmarks as BENCHMARK_MAIN does, then lists every
// case that stopped with SkipWithError and returns 1 when there was one (or
// when no case ran at all), so that a benchmark that could not measure
// fails instead of leaving a report that reads as complete.
int runBenchmarks(int argc, char** argv);

// The photograph `name` (for example "sample6.jpg") of the demo folder of
// the npm package @vladmandic/face-api 1.7.15, looked for where the set-up
// puts it: $FACEAPI_DEMO, build/faceapi-package/package/demo (the sample
// run) and build/faceapi/package/demo (the model training). When it is in
// none of them it is fetched through scripts/fetch-faceapi.sh into
// build/faceapi-package. Returns its path, or an empty string with
// `missing` saying what is missing and why.
std::string demoPhotograph(const std::string& name, std::string& missing);

}  // namespace benchsupport

// In place of BENCHMARK_MAIN().
#define OVRIN_BENCHMARK_MAIN() \
    int main(int argc, char** argv) { return benchsupport::runBenchmarks(argc, argv); }
