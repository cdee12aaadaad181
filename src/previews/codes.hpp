// Codes of failed replies and report warnings, as the page and other modules
// read them: each text is written once, here.
#pragma once

namespace analysis {

inline constexpr const char* kInvalidThresholds = "INVALID_THRESHOLDS";

}  // namespace analysis

namespace benchmark {

inline constexpr const char* kBenchmarkBusy = "BENCHMARK_BUSY";
inline constexpr const char* kBenchmarkLimit = "BENCHMARK_LIMIT";

}  // namespace benchmark

namespace preview {

inline constexpr const char* kDecoderTimeout = "DECODER_TIMEOUT";
inline constexpr const char* kInvalidSize = "INVALID_SIZE";
inline constexpr const char* kSourceUnavailable = "SOURCE_UNAVAILABLE";
inline constexpr const char* kUnsupportedOrCorrupt = "UNSUPPORTED_OR_CORRUPT";

}  // namespace preview
