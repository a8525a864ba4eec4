#include "imaging/probe.h"

namespace quillmat::transcode {

// Placeholder until the image library is wired in.
Result<ImageMeta> probe_image(const std::filesystem::path& path) {
    return Error("Failed to read dimensions: " + path.string(), "image support is not built yet");
}

}  // namespace quillmat::transcode
