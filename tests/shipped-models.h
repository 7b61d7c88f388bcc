// Paths of the models that ship with the project: the demo speech model committed in models/, and
// the voice activity model that models/fetch-vad (run by scripts/setup) produces with the ONNX
// file it came from.
#pragma once

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace shipped {

inline const std::string DEMO_MODEL = std::string(SORVAN_SOURCE_DIR) + "/models/demo-en-q8_0.bin";
inline const std::string VAD_MODEL  = std::string(SORVAN_SOURCE_DIR) + "/models/silero-vad-v5.bin";
inline const std::string VAD_ONNX   = std::string(SORVAN_SOURCE_DIR) + "/models/silero-vad-v5.onnx";

inline bool readable(const std::string &path) {
    return access(path.c_str(), R_OK) == 0;
}

// Under CI every produced model must be there (scripts/setup makes them); elsewhere a test may
// skip when a developer has not run models/fetch-vad yet.
inline bool required() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::string(ci) != "false";
}

} // namespace shipped
