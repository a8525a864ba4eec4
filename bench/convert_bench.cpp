// One image file through the engine's own functions (probe, decode upright, encode), written to
// a file: the whole job of `cwebp -q 80 in.jpg -o out.webp` or `vips copy in.jpg out.webp[Q=80]`,
// so the three can be timed side by side as whole processes (compare_codecs.sh).
//   convert_bench IN OUT [QUALITY] [webp|avif]
// libvips works on one thread (VIPS_CONCURRENCY=1) unless the environment says otherwise.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "imaging/probe.h"
#include "imaging/transcode.h"

namespace transcode = quillmat::transcode;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IN OUT [QUALITY] [webp|avif]\n", argv[0]);
        return 2;
    }
    setenv("VIPS_CONCURRENCY", "1", 0);
    const int quality = argc > 3 ? std::atoi(argv[3]) : 80;
    const auto format = argc > 4 && std::strcmp(argv[4], "avif") == 0 ? transcode::OutputFormat::Avif
                                                                        : transcode::OutputFormat::Webp;
    auto meta = transcode::probe_image(argv[1]);
    if (!meta) {
        std::fprintf(stderr, "%s\n", meta.error().chain().c_str());
        return 1;
    }
    auto image = transcode::decode_image(argv[1], meta->orientation);
    if (!image) {
        std::fprintf(stderr, "%s\n", image.error().chain().c_str());
        return 1;
    }
    auto out = transcode::encode_image(std::move(*image), format, static_cast<std::uint8_t>(quality), std::nullopt);
    if (!out) {
        std::fprintf(stderr, "%s\n", out.error().chain().c_str());
        return 1;
    }
    std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(out->bytes.data()),
                                                   static_cast<std::streamsize>(out->bytes.size()));
    return 0;
}
